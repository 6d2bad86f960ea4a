#pragma once
// Owns one reference of a GLib object (the MIME library's parser, streams and
// messages) and drops it once.
#include <glib-object.h>

#include <utility>

namespace korvex {

template <class T>
class GObjectRef {
public:
    GObjectRef() = default;
    // Takes over a reference the caller owns (a *_new result); nullptr is allowed.
    explicit GObjectRef(T* object) : object_(object) {}
    GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectRef& operator=(GObjectRef&& other) noexcept {
        if (this != &other) reset(std::exchange(other.object_, nullptr));
        return *this;
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() { reset(); }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset(T* object = nullptr) {
        if (object_) g_object_unref(object_);
        object_ = object;
    }

private:
    T* object_ = nullptr;
};

}  // namespace korvex
