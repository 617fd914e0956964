// A module with a version block and a string table, loaded by the resource tests.
extern "C" __attribute__((visibility("default"))) const void* ResourceProbeAnchor() {
    return reinterpret_cast<const void*>(&ResourceProbeAnchor);
}
