// zlg_library.hpp: the ZLG adapter library object held in the module's canDLL.
#pragma once

#include "can_bridge.hpp"
#include "zlg/library.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hand::can_bridge {

// One loaded adapter library and the functions bound in it so far. Functions
// not bound by _setup_dll_functions are looked up on their first call.
class ZlgLibrary {
public:
    explicit ZlgLibrary(const std::string& path) : library_(std::make_shared<zlg::SharedLibrary>(path)) {}

    const std::string& path() const { return library_->path(); }
    const std::vector<std::string>& bound() const { return order_; }
    // Looks `name` up and keeps it; throws zlg::MissingSymbol.
    void* bind(const std::string& name);

    template <typename F>
    F function(const char* name) {
        return reinterpret_cast<F>(bind(name));
    }

private:
    std::shared_ptr<zlg::SharedLibrary> library_;
    std::map<std::string, void*> functions_;
    std::vector<std::string> order_;
};

// The library in canDLL now, kept alive by `keep` for the caller's call.
// Raises AttributeError naming `function` when canDLL holds no library.
ZlgLibrary& current_library(nb::object& keep, const char* function);

// The function `name` of the current library, as type F (AttributeError when
// the library does not export it).
template <typename F>
F library_function(nb::object& keep, const char* name) {
    ZlgLibrary& library = current_library(keep, name);
    try {
        return library.function<F>(name);
    } catch (const zlg::MissingSymbol& e) {
        pg::raise(PyExc_AttributeError, e.what());
    }
}

}  // namespace hand::can_bridge
