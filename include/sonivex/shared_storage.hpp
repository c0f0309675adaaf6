// Storage that zero-copy views (NumPy arrays handed to Python) may share with
// the object that owns it.
#pragma once

#include <memory>
#include <utility>

namespace sonivex {

// A value V (a matrix, a vector) held through a shared pointer, so that a
// view can hold the storage it points at (share()). The holder behaves as a
// plain value: copies are deep. It never frees or resizes its storage in
// place: new contents are given by assignment, which swaps in new storage
// and leaves the old one to the views still holding it (they keep reading the
// old values). Elements may be written in place; every current view sees that.
// A moved-from holder may only be assigned to or destroyed.
template <class V>
class shared_storage {
public:
    shared_storage() : value_(std::make_shared<V>()) {}
    shared_storage(V value) : value_(std::make_shared<V>(std::move(value))) {}
    shared_storage(const shared_storage& other) : value_(std::make_shared<V>(*other)) {}
    shared_storage(shared_storage&&) noexcept = default;

    shared_storage& operator=(const shared_storage& other) {
        if (this != &other) value_ = std::make_shared<V>(*other);
        return *this;
    }
    shared_storage& operator=(shared_storage&&) noexcept = default;
    shared_storage& operator=(V value) {
        value_ = std::make_shared<V>(std::move(value));
        return *this;
    }

    V& operator*() { return *value_; }
    const V& operator*() const { return *value_; }
    V* operator->() { return value_.get(); }
    const V* operator->() const { return value_.get(); }

    // The current storage, for a view that must outlive a later replacement.
    std::shared_ptr<V> share() const { return value_; }

private:
    std::shared_ptr<V> value_;
};

}  // namespace sonivex
