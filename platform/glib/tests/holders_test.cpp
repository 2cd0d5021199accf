// Ownership of the GLib holders; a leak or a double free shows under the sanitizers.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include "halvo/platform/glib/holders.hpp"

namespace glib = halvo::platform::glib;

namespace {

guint refs(gpointer o) { return G_OBJECT(o)->ref_count; }

TEST(GlibHolders, ObjectCopiesHoldOneReferenceEach) {
  auto c = glib::adopt(g_cancellable_new());
  EXPECT_EQ(refs(c.get()), 1u) << "adopting adds no reference";
  {
    glib::Object<GCancellable> copy = c;
    EXPECT_EQ(refs(c.get()), 2u);
    glib::Object<GCancellable> moved = std::move(copy);
    EXPECT_EQ(refs(c.get()), 2u);
    EXPECT_FALSE(copy);
    moved = moved;  // self-assignment keeps the reference
    EXPECT_EQ(refs(c.get()), 2u);
  }
  EXPECT_EQ(refs(c.get()), 1u);
  auto borrowed = glib::Object<GCancellable>::ref(c.get());
  EXPECT_EQ(refs(c.get()), 2u);
}

TEST(GlibHolders, VariantsErrorsAndMemoryAreFreedExactlyOnce) {
  // A floating value is sunk, a referenced one gains a reference the holder gives back.
  glib::Variant floating = glib::sink(g_variant_new_string("heart"));
  EXPECT_FALSE(g_variant_is_floating(floating.get()));
  glib::Variant second = glib::sink(floating.get());
  EXPECT_EQ(second.get(), floating.get());

  // out() frees what it held before the callee writes.
  glib::Variant child;
  GVariant* tuple = g_variant_ref_sink(g_variant_new("(ss)", "a", "b"));
  g_variant_get(tuple, "(@ss)", child.out(), nullptr);
  g_variant_get(tuple, "(s@s)", nullptr, child.out());
  EXPECT_STREQ(g_variant_get_string(child.get(), nullptr), "b");
  g_variant_unref(tuple);

  glib::Error e;
  EXPECT_FALSE(g_variant_parse(nullptr, "(", nullptr, nullptr, e.out()));
  ASSERT_TRUE(e);
  EXPECT_NE(e->message, nullptr);
  EXPECT_FALSE(g_variant_parse(nullptr, ")", nullptr, nullptr, e.out()));

  glib::Str s(g_strdup("72 bpm"));
  glib::Str other = std::move(s);
  EXPECT_STREQ(other.get(), "72 bpm");
  gchar* raw = other.release();
  EXPECT_FALSE(other);
  g_free(raw);

  glib::Variant list = glib::sink(g_variant_new_strv(nullptr, 0));
  glib::Mem<const gchar*> strv(g_variant_get_strv(list.get(), nullptr));
  EXPECT_EQ(strv.get()[0], nullptr);

  glib::VariantIter it(g_variant_iter_new(list.get()));
  EXPECT_EQ(g_variant_iter_n_children(it.get()), 0u);
}

}  // namespace
