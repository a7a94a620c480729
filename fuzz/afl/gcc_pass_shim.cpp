// A GCC plugin that loads AFL++'s instrumentation plugin for a compiler whose
// build differs from the one the plugin was built against only in its
// configure line (a distribution's rebuild of the same GCC release, such as a
// security update). GCC's own version check compares that line byte for byte
// and refuses to load the plugin, although the plugin interface is the same.
//
// The shim accepts the plugin only when the release, date stamp, phase and
// revision of the running compiler all appear in the plugin, then hands the
// plugin the compiler's version with the plugin's own configure line.
//
// Built by scripts/fuzz.sh as afl-gcc-pass.so in a private AFL_PATH folder;
// the real plugin's path comes from VB_AFL_GCC_PASS.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

// GCC's layout of these records (gcc-plugin.h); only pointers are touched.
struct plugin_gcc_version {
    const char* basever;
    const char* datestamp;
    const char* devphase;
    const char* revision;
    const char* configuration_arguments;
};
struct plugin_name_args;

extern "C" {
int plugin_is_GPL_compatible = 1;
int plugin_init(plugin_name_args* info, plugin_gcc_version* version);
}

namespace {

using PluginInit = int (*)(plugin_name_args*, plugin_gcc_version*);

// A NUL-terminated string of the plugin's data that starts with `prefix`.
const char* find_string(const std::string& blob, const char* prefix) {
    for (std::size_t at = blob.find(prefix); at != std::string::npos;
         at = blob.find(prefix, at + 1))
        if (at == 0 || blob[at - 1] == '\0') return blob.c_str() + at;
    return nullptr;
}

bool holds(const std::string& blob, const char* text) {
    return text[0] == '\0' || blob.find(std::string(text) + '\0') != std::string::npos;
}

int fail(const char* why, const char* path) {
    std::fprintf(stderr, "afl-gcc-pass shim: %s: %s\n", path, why);
    return 1;
}

}  // namespace

int plugin_init(plugin_name_args* info, plugin_gcc_version* version) {
    const char* path = std::getenv("VB_AFL_GCC_PASS");
    if (path == nullptr) path = "/usr/lib/afl/afl-gcc-pass.so";

    // Kept for the life of the compiler: the configure line points into it.
    static std::string blob;
    std::ifstream in(path, std::ios::binary);
    blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (blob.empty()) return fail("cannot read the plugin", path);

    for (const char* part :
         {version->basever, version->datestamp, version->devphase, version->revision})
        if (!holds(blob, part)) return fail("built for another GCC release", path);
    const char* configure = find_string(blob, "../src/configure ");
    if (configure == nullptr) return fail("no configure line found", path);

    void* plugin = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (plugin == nullptr) return fail(dlerror(), path);
    auto init = reinterpret_cast<PluginInit>(dlsym(plugin, "plugin_init"));
    if (init == nullptr) return fail("no plugin_init", path);

    plugin_gcc_version as_built = *version;
    as_built.configuration_arguments = configure;
    return init(info, &as_built);
}
