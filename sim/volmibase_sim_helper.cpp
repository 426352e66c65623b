// A helper of the stand-in library's own, which it loads by bare name when a
// device asks for it (`helper` in the simulation file), as a vendor's library
// loads its USB driver's DLL from its own folder.
#if defined(_WIN32)
#define SIM_EXPORT extern "C" __declspec(dllexport)
#else
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

SIM_EXPORT int volmibase_sim_helper() { return 4711; }
