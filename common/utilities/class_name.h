/*
 * Produces a type's demangled name through the Itanium ABI demangler, falls back to the raw typeid
 * name when demangling fails, then strips "class " and "struct " wherever they appear.
 */
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include <cxxabi.h>

namespace common {

// Readable, qualified name of a type, as trace domains are named after it.
template <typename T>
class ClassName {
public:
    static std::string class_name() {
        const char* mangled = typeid(T).name();
        int status = 0;
        // The demangler returns a malloc'd buffer, which std::free releases; a null result leaves
        // the pointer empty.
        std::unique_ptr<char, void (*)(void*)> demangled(
            abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
        std::string name = (status == 0 && demangled) ? std::string(demangled.get()) : std::string(mangled);
        erase_all(name, "class ");
        erase_all(name, "struct ");
        return name;
    }

private:
    static void erase_all(std::string& text, const std::string& word) {
        for (auto pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos)) {
            text.erase(pos, word.size());
        }
    }
};

}  // namespace common
