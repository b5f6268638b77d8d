// A block the library handed out (malloc'd), freed at the end of the scope.
#ifndef ADRSVC_TESTS_OWNED_H
#define ADRSVC_TESTS_OWNED_H

#include <cstdlib>

namespace adrsvc::test {

template <typename T>
struct Owned {
    T *p = nullptr;
    Owned() = default;
    explicit Owned(T *q) : p(q) {}
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned() { std::free(p); }
    T *operator->() const { return p; }
    T **out() { return &p; }
};

}  // namespace adrsvc::test

#endif
