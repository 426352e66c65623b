// Imports trelk_probe_dep.dll, as the window module imports Qt's DLLs.
__declspec(dllimport) int trelk_probe_dep(void);
__declspec(dllexport) int trelk_probe_user(void) { return trelk_probe_dep() + 1; }
