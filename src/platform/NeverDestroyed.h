// Process-wide objects that the module entry, a lookup on a host thread or a
// static destructor of the host may reach.
//
// The order in which a module's static objects are built depends on the link
// line, and the host may call in before the first is built (the load
// notification) or after the last is destroyed (its own static destructors,
// threads still running while the process exits). An object declared as a
// function-local TNeverDestroyed is built on first use, under the language's
// thread-safe initialisation, and is never destroyed: its storage has a
// trivial destructor, so nothing is registered to run at unload.
#pragma once

#include <new>
#include <utility>

template <class T>
class TNeverDestroyed {
public:
    template <class... TArgs>
    explicit TNeverDestroyed(TArgs&&... args) {
        new (m_abStorage) T(std::forward<TArgs>(args)...);
    }
    TNeverDestroyed(const TNeverDestroyed&) = delete;
    TNeverDestroyed& operator=(const TNeverDestroyed&) = delete;

    T& Get() { return *std::launder(reinterpret_cast<T*>(m_abStorage)); }

private:
    alignas(T) unsigned char m_abStorage[sizeof(T)];
};
