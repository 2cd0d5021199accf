#pragma once
// Owning holders for GLib values, so no code path frees by hand: variants, variant iterators,
// g_free'd memory (strings, string vectors), errors, sources and GObject references.
//
//   glib::Variant v = glib::take(g_variant_lookup_value(...));  // a reference we own
//   glib::Variant p = glib::sink(g_variant_new(...));           // a floating one, sunk
//   glib::Error e;  f(..., e.out());  if (e) use(e->message);
//   glib::Str s(g_strdup("x"));  glib::Object<GDBusConnection> c = glib::adopt(conn);
//
// Move-only, except Object, whose copies each hold a reference of their own.
#include <glib-object.h>
#include <glib.h>

#include <utility>

namespace halvo::platform::glib {

template <class T, void (*Free)(T*)>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T* p) : p_(p) {}  // takes over what `p` owns
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands what it owns to the caller.
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  void reset(T* p = nullptr) {
    if (T* old = std::exchange(p_, p)) Free(old);
  }
  // For out-parameters (GError**, GVariant** of "@..." formats): frees what it held first.
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

namespace detail {
inline void free_variant(GVariant* v) { g_variant_unref(v); }
inline void free_iter(GVariantIter* i) { g_variant_iter_free(i); }
inline void free_error(GError* e) { g_error_free(e); }
inline void free_source(GSource* s) { g_source_unref(s); }
template <class T>
void free_memory(T* p) {
  g_free(const_cast<void*>(static_cast<const void*>(p)));
}
}  // namespace detail

using Variant = Owned<GVariant, detail::free_variant>;
// From g_variant_iter_new or the "a..." formats of g_variant_get (GVariantIter**).
using VariantIter = Owned<GVariantIter, detail::free_iter>;
using Error = Owned<GError, detail::free_error>;
// A reference to a source; destroying the holder does not detach it (g_source_destroy does).
using Source = Owned<GSource, detail::free_source>;
// Memory released with g_free: Mem<gchar> for strings, Mem<const gchar*> for the container
// that g_variant_get_strv returns.
template <class T>
using Mem = Owned<T, detail::free_memory<T>>;
using Str = Mem<gchar>;

// A variant reference that is already ours (g_variant_lookup_value, g_variant_get_child_value,
// a call's reply).
inline Variant take(GVariant* v) { return Variant(v); }
// A variant that may be floating (g_variant_new): the floating reference becomes ours; a
// non-floating one gains a reference.
inline Variant sink(GVariant* v) { return Variant(v ? g_variant_ref_sink(v) : nullptr); }

template <class T>
class Object {
 public:
  Object() = default;
  Object(const Object& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  Object(Object&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Object& operator=(Object o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Object() { reset(); }

  // Takes over a reference the caller owns (what a _new function returns).
  static Object adopt(T* p) { return Object(p); }
  // Adds a reference to one the caller only borrows.
  static Object ref(T* p) { return Object(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (T* old = std::exchange(p_, nullptr)) g_object_unref(old);
  }

 private:
  explicit Object(T* p) : p_(p) {}
  T* p_ = nullptr;
};

template <class T>
Object<T> adopt(T* p) {
  return Object<T>::adopt(p);
}

}  // namespace halvo::platform::glib
