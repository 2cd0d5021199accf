// The asset table compiled into the program holds exactly the files of the front-end build it
// was made from, each decoding to the same bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "context/ui_assets.hpp"
#include "halvo/platform/shell/assets.hpp"

using namespace halvo::platform::shell;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(EmbeddedUiAssets, EveryFileOfTheBuildDecodesToItsBytes) {
  const fs::path dist = HALVO_UI_DIST;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), dist).generic_string());

  const AssetTable& table = halvo::desktop::embedded_ui_assets();
  std::set<std::string> embedded;
  for (const EmbeddedFile& f : table.files()) embedded.insert(std::string(f.key));
  EXPECT_EQ(embedded, on_disk);

  for (const std::string& key : on_disk) {
    SCOPED_TRACE(key);
    const EmbeddedFile* f = table.find(key);
    ASSERT_NE(f, nullptr);
    auto decoded = brotli_decompress(f->brotli);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, slurp(dist / key.substr(1)));
  }
  EXPECT_TRUE(on_disk.contains("/index.html"));
}
