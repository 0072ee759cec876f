// zlg/library.cpp: loading a shared library by path (see library.hpp).
#include "zlg/library.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace hand::zlg {

#if defined(_WIN32)

namespace {
std::wstring widen(const std::string& text) {
    // The first pass returns the wide length including the terminator. The string is sized one
    // less, and the second pass writes all n characters into it. A path that yields no characters
    // gives an empty wide string.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    return out;
}

std::string last_error_text() {
    DWORD code = GetLastError();
    char buffer[512] = {};
    // FormatMessageA returns the characters written, or 0, so an unknown code leaves only the
    // bracketed prefix. Trailing CR, LF and spaces are trimmed.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             buffer, sizeof buffer, nullptr);
    std::string text(buffer, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return "[WinError " + std::to_string(code) + "] " + text;
}
}  // namespace

SharedLibrary::SharedLibrary(const std::string& path) : path_(path) {
    std::wstring wide = widen(path);
    // With this flag, DLLs that the library depends on are searched for in the library's own
    // directory first.
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) throw LoadError(last_error_text());
    // Pinned: FreeLibrary in the destructor never unloads the code.
    HMODULE pinned = nullptr;
    // The module is looked up by the same path, which pins the one just loaded.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, wide.c_str(), &pinned);
    handle_ = module;
}

SharedLibrary::~SharedLibrary() {
    // handle_ is set only after a successful load; a throwing constructor never runs the
    // destructor.
    if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
}

void* SharedLibrary::symbol(const char* name) const {
    FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
    // GetProcAddress gives only an error code, so the message names the function itself.
    if (!address) throw MissingSymbol("function '" + std::string(name) + "' not found");
    return reinterpret_cast<void*>(address);
}

#else

SharedLibrary::SharedLibrary(const std::string& path) : path_(path) {
    // RTLD_NODELETE pins the library: dlclose in the destructor drops this
    // owner's reference but never unloads the code.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle_) {
        const char* text = dlerror();
        throw LoadError(text ? text : path + ": cannot load library");
    }
}

SharedLibrary::~SharedLibrary() {
    if (handle_) dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const {
    // Clearing dlerror first makes the text read after a failed lookup belong to this dlsym call.
    dlerror();
    void* address = dlsym(handle_, name);
    if (!address) {
        const char* text = dlerror();
        // The fallback text is used only when dlerror returns null.
        throw MissingSymbol(text ? text : path_ + ": undefined symbol: " + name);
    }
    return address;
}

#endif

}  // namespace hand::zlg
