// A shared library without PF_initPlugin, which the service host must refuse.

extern "C" __attribute__((visibility("default"))) int notAPlugin() {
    return 0;
}
