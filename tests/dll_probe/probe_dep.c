// A DLL that only the probe imports: where the loader finds it is the question.
__declspec(dllexport) int trelk_probe_dep(void) { return 42; }
