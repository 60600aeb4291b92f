#pragma once
// The guest side.
