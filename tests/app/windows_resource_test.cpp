// Reads the compiled Windows resources (.res) back: the version block, the icon group and the
// manifest that Explorer and the loader see in varnwick.exe.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Windows' own numbers for these resource types; they form the first half of a ResourceKey.
constexpr std::uint16_t rtIcon = 3;
constexpr std::uint16_t rtGroupIcon = 14;
constexpr std::uint16_t rtVersion = 16;
constexpr std::uint16_t rtManifest = 24;

using Bytes = std::vector<std::uint8_t>;

// Little-endian: bytes 34 12 read as 0x1234. The bounds check turns a truncated file into an
// exception, which fails the test, rather than a stray read.
std::uint16_t word(const Bytes& data, std::size_t at) {
  if (at + 2 > data.size()) throw std::out_of_range("word past the end");
  return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
}
std::uint32_t dword(const Bytes& data, std::size_t at) {
  return word(data, at) | std::uint32_t{word(data, at + 2)} << 16;
}
// For the numbers inside PNG data, which are stored highest byte first, unlike those of the
// resources around them. at() throws past the end.
std::uint32_t bigEndian(const Bytes& data, std::size_t at) {
  return std::uint32_t{data.at(at)} << 24 | std::uint32_t{data.at(at + 1)} << 16 |
         std::uint32_t{data.at(at + 2)} << 8 | data.at(at + 3);
}
// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
std::size_t align4(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

// A UTF-16 string of ASCII characters starting at `at`, up to its terminating zero.
std::string asciiString(const Bytes& data, std::size_t& at) {
  std::string text;
  // Leaves `at` behind the terminator, so the caller can go on reading there: "AB" moves it by 6
  // bytes. Without a terminator, word() throws at the end of the data.
  for (std::uint16_t c; (c = word(data, at)) != 0; at += 2) text += static_cast<char>(c);
  at += 2;
  return text;
}

// The defaulted comparison orders by type, then name, which is what std::map needs of its key.
struct ResourceKey {
  std::uint16_t type;
  std::uint16_t name;
  // NOLINTNEXTLINE(modernize-use-nullptr): the analyser sees a literal 0 inside the defaulted comparison.
  auto operator<=>(const ResourceKey&) const = default;
};
struct Resource {
  std::uint16_t language;
  Bytes data;
};

// The .res format: a sequence of headers, each followed by its data, both aligned to 4 bytes.
// Types and names here are all numbers (0xFFFF followed by the number).
std::map<ResourceKey, Resource> readResources(const Bytes& file) {
  std::map<ResourceKey, Resource> resources;
  for (std::size_t at = 0; at < file.size();) {
    const std::uint32_t dataSize = dword(file, at);
    const std::uint32_t headerSize = dword(file, at + 4);
    // A name spelled out as text would take a varying number of bytes and shift the fields after
    // it, so the fixed offsets here hold for numbers only.
    if (word(file, at + 8) != 0xFFFF || word(file, at + 12) != 0xFFFF)
      throw std::runtime_error("named resource");
    const ResourceKey key{word(file, at + 10), word(file, at + 14)};
    // Behind the two ids, which end at 16, come a 4-byte data version and 2 bytes of memory flags,
    // then the language.
    const std::uint16_t language = word(file, at + 16 + 6);
    const std::size_t dataStart = at + headerSize;
    // Has to come before the copy below, which works on raw pointers and checks nothing itself.
    if (dataStart + dataSize > file.size()) throw std::runtime_error("resource past the end");
    if (!(key.type == 0 && dataSize == 0)) {  // the leading empty entry marks a 32-bit .res
      // The language is not part of the key, so a second entry with the same type and name
      // replaces the first.
      resources[key] = {language, Bytes(file.data() + dataStart, file.data() + dataStart + dataSize)};
    }
    // The padding is not counted in dataSize: data ending at 37 puts the next header at 40. After
    // the last entry `at` may pass the file's size, which also ends the loop.
    at = align4(dataStart + dataSize);
  }
  return resources;
}

struct VersionNode {
  std::string key;
  std::uint16_t type = 0;
  Bytes value;
  std::vector<VersionNode> children;
};

// One node of the VS_VERSIONINFO tree: length, value length, type, key, value, children.
VersionNode readVersionNode(const Bytes& data, std::size_t at) {
  // The length covers the node with all its children, so `end` bounds the child loop. Offsets
  // count from the start of the block, which lets one align4 serve at every depth.
  const std::size_t end = at + word(data, at);
  const std::uint16_t valueLength = word(data, at + 2);
  VersionNode node;
  node.type = word(data, at + 4);
  std::size_t cursor = at + 6;
  node.key = asciiString(data, cursor);
  cursor = align4(cursor);
  // A text value of length 6 takes 12 bytes, while the binary value of length 52 in the root takes
  // 52.
  const std::size_t valueBytes = node.type == 1 ? valueLength * 2u : valueLength;  // text counts characters
  node.value.assign(data.data() + cursor, data.data() + cursor + valueBytes);
  cursor = align4(cursor + valueBytes);
  while (cursor < end) {
    const std::uint16_t childLength = word(data, cursor);
    // A zero length would leave the cursor where it is and repeat the loop forever.
    if (childLength == 0) break;
    node.children.push_back(readVersionNode(data, cursor));
    // A child's length leaves out the padding behind it, so the next one starts at the aligned
    // offset.
    cursor = align4(cursor + childLength);
  }
  return node;
}

// The pointer leads into node.children, so it is valid only while that node lives unchanged. With
// equal keys the first one wins.
const VersionNode* child(const VersionNode& node, const std::string& key) {
  for (const auto& c : node.children) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

std::string textValue(const VersionNode& node) {
  std::size_t at = 0;
  // An empty value has no terminator to find, and asciiString would throw on it.
  return node.value.empty() ? std::string() : asciiString(node.value, at);
}

class WindowsResources : public ::testing::Test {
 protected:
  // Runs before each test, so every test parses the file anew. A failed ASSERT here skips the test
  // body.
  void SetUp() override {
    std::ifstream in(VARNWICK_WINDOWS_RESOURCES, std::ios::binary);
    ASSERT_TRUE(in) << VARNWICK_WINDOWS_RESOURCES;
    const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    resources_ = readResources(file);
  }
  const Resource& resource(std::uint16_t type, std::uint16_t name) {
    const auto found = resources_.find({type, name});
    if (found == resources_.end())
      throw std::runtime_error("resource " + std::to_string(type) + "/" + std::to_string(name) + " missing");
    return found->second;
  }
  std::map<ResourceKey, Resource> resources_;
};

TEST_F(WindowsResources, VersionBlockNamesVarnwickClient040) {
  const auto& version = resource(rtVersion, 1);
  const VersionNode root = readVersionNode(version.data, 0);
  EXPECT_EQ(root.key, "VS_VERSION_INFO");
  // Fatal on a mismatch, since the fixed offsets below rely on all 52 bytes being there.
  ASSERT_EQ(root.value.size(), 52u);
  const Bytes& fixed = root.value;
  EXPECT_EQ(dword(fixed, 0), 0xFEEF04BDu);
  // Each version takes two dwords of two numbers, the higher half first: 0x00000004 is 0 and 4,
  // and the next dword holds the last two.
  EXPECT_EQ(dword(fixed, 8), 0x00000004u) << "file version 0.4";
  EXPECT_EQ(dword(fixed, 12), 0x00000000u) << "file version .0.0";
  EXPECT_EQ(dword(fixed, 16), 0x00000004u) << "product version 0.4";
  EXPECT_EQ(dword(fixed, 20), 0x00000000u) << "product version .0.0";
  EXPECT_EQ(dword(fixed, 32), 0x00040004u) << "32-bit Windows on NT";
  EXPECT_EQ(dword(fixed, 36), 1u) << "an application";

  const VersionNode* strings = child(root, "StringFileInfo");
  ASSERT_NE(strings, nullptr);
  ASSERT_EQ(strings->children.size(), 1u);
  const VersionNode& table = strings->children.front();
  // The table's key is hexadecimal text, language first and then code page; only the language is
  // compared.
  EXPECT_EQ(table.key.substr(0, 4), "0409") << "U.S. English (1033)";
  std::map<std::string, std::string> values;
  for (const auto& entry : table.children) values[entry.key] = textValue(entry);
  // operator[] yields an empty string for a missing entry, so an absent name fails these
  // comparisons just as a wrong one does.
  EXPECT_EQ(values["FileDescription"], "Varnwick Client");
  EXPECT_EQ(values["ProductName"], "Varnwick Client");
  EXPECT_EQ(values["FileVersion"], "0.4.0");
  EXPECT_EQ(values["ProductVersion"], "0.4.0");
  EXPECT_FALSE(values["CompanyName"].empty());

  const VersionNode* variables = child(root, "VarFileInfo");
  ASSERT_NE(variables, nullptr);
  const VersionNode* translation = child(*variables, "Translation");
  ASSERT_NE(translation, nullptr);
  ASSERT_EQ(translation->value.size(), 4u);
  // The translation repeats the language as a binary word, so it has to agree with the table key
  // above.
  EXPECT_EQ(word(translation->value, 0), 0x0409);
}

TEST_F(WindowsResources, IconGroup32512HoldsFiveSizesAs32BitPngs) {
  const auto& group = resource(rtGroupIcon, 32512);
  ASSERT_GE(group.data.size(), 6u);
  EXPECT_EQ(word(group.data, 0), 0);
  EXPECT_EQ(word(group.data, 2), 1) << "an icon, not a cursor";
  const std::uint16_t count = word(group.data, 4);
  // A 6-byte header and 14 bytes for each image, with nothing after them: five images make 76
  // bytes. This also keeps the entry reads below in range.
  ASSERT_EQ(group.data.size(), 6u + 14u * count);

  std::vector<unsigned> sizes;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 14 * i;
    // Width and height are one byte each, enough for the sizes up to 128 expected here.
    const unsigned width = group.data[entry];
    const unsigned height = group.data[entry + 1];
    EXPECT_EQ(word(group.data, entry + 6), 32) << "32 bits per pixel";
    const std::uint32_t bytes = dword(group.data, entry + 8);
    // The group only describes the images; the last word of an entry is the name of the rtIcon
    // resource that holds the pixels.
    const auto& image = resource(rtIcon, word(group.data, entry + 12));
    ASSERT_EQ(image.data.size(), bytes);
    const Bytes signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ASSERT_TRUE(std::equal(signature.begin(), signature.end(), image.data.begin()))
        << width << " px is a PNG";
    // The signature takes 8 bytes, the first chunk's length and type 8 more, so IHDR's data starts
    // at 16: width, height, then bit depth at 24 and colour type at 25. They must match what the
    // group entry claims.
    EXPECT_EQ(bigEndian(image.data, 16), width);
    EXPECT_EQ(bigEndian(image.data, 20), height);
    EXPECT_EQ(image.data.at(24), 8) << "8 bits per channel";
    EXPECT_EQ(image.data.at(25), 6) << "RGBA, so 32 bits per pixel";
    EXPECT_EQ(width, height);
    sizes.push_back(width);
  }
  // Compares the order as well as the sizes, so the group has to list them from small to large.
  EXPECT_EQ(sizes, (std::vector<unsigned>{16, 32, 48, 64, 128}));
}

TEST_F(WindowsResources, ManifestDependsOnCommonControls6) {
  const auto& manifest = resource(rtManifest, 1);
  const std::string text(manifest.data.begin(), manifest.data.end());
  // Each fragment is searched for on its own, so their order and the spacing between them do not
  // matter, but the spelling inside each one does.
  for (const char* part :
       {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"", "processorArchitecture=\"*\"",
        "publicKeyToken=\"6595b64144ccf1df\"", "<dependentAssembly>"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

// Windows draws the window of a program that does not declare this as a stretched bitmap,
// blurred; with it the window sizes itself by the monitor's DPI. Wine treats every program as
// aware, so only the manifest itself can show this.
TEST_F(WindowsResources, ManifestDeclaresPerMonitorDpiAwareness) {
  const auto& manifest = resource(rtManifest, 1);
  const std::string text(manifest.data.begin(), manifest.data.end());
  // Adjacent literals join, so these are three fragments. Windows versions that do not know
  // dpiAwareness read the older dpiAware element, which is why both must be present.
  for (const char* part : {"<application xmlns=\"urn:schemas-microsoft-com:asm.v3\">",
                           "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"
                           "PerMonitorV2, PerMonitor</dpiAwareness>",
                           "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">"
                           "true/pm</dpiAware>"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

}  // namespace
