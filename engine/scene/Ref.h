#pragma once
// Weak references to engine objects. An object that has been destroyed (or freed) reads as
// absent through every Ref to it, so a callback or a cached lookup never touches freed memory.
#include <memory>

namespace engine {

// Base of scene objects and components: carries the liveness token that Refs watch.
class Object {
public:
    Object() : m_alive(std::make_shared<bool>(true)) {}
    virtual ~Object() { *m_alive = false; }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    bool is_alive() const { return *m_alive; }
    std::weak_ptr<bool> alive_token() const { return m_alive; }

protected:
    void mark_destroyed() { *m_alive = false; }

private:
    std::shared_ptr<bool> m_alive;
};

template <class T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    Ref(T* object) : m_object(object) {
        if (object) m_token = object->alive_token();
    }

    T* get() const {
        auto token = m_token.lock();
        return token && *token ? m_object : nullptr;
    }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    explicit operator bool() const { return get() != nullptr; }
    void reset() { *this = Ref(); }

private:
    T* m_object = nullptr;
    std::weak_ptr<bool> m_token;
};

}  // namespace engine
