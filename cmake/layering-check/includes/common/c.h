// The common runtime.
