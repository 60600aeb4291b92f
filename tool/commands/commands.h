#pragma once
// The handlers of the tool's commands, each registered under its name by its own source file.
namespace vyr::tool {

int GuestGetDisks(int argc, char** argv);
int GuestGetVolumes(int argc, char** argv);
int GuestGetNetwork(int argc, char** argv);
int GuestGetOs(int argc, char** argv);
int GuestGetSystem(int argc, char** argv);
int GuestGetFilter(int argc, char** argv);
int GuestMonitorChanges(int argc, char** argv);
int FilterActivate(int argc, char** argv);
int FilterDeactivate(int argc, char** argv);
int FilterGetStatus(int argc, char** argv);
int FilterGetMetrics(int argc, char** argv);
int FilterGetActive(int argc, char** argv);
int FilterAttach(int argc, char** argv);
int FilterCleanVolume(int argc, char** argv);

}  // namespace vyr::tool
