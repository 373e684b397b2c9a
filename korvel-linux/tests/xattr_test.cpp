// The extended-attribute store and its file, byte for byte, and the pin
// attribute that maps onto the engine's pins instead of being stored.

#include "korvel_linux/xattr.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "korvel_core/log.hpp"
#include "korvel_linux/adapter/xattr.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using korvel_core::log::Level;
using korvel_core::path::RelPath;
using korvel_linux::adapter::xattr::Pins;
using korvel_linux::adapter::xattr::supported;
using korvel_linux::adapter::xattr::Xattr;
using korvel_linux::xattr::create_flag;
using korvel_linux::xattr::replace_flag;
using korvel_linux::xattr::XattrDb;
using korvel_test::read_file;
using korvel_test::TempDir;
using korvel_test::write_file;

// Sets the process-wide umask for one scope and restores the previous one on destruction, so later
// tests start with the umask they had.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Members are built in order: tmp, then the file path inside it, then a store opened on that path,
// which does not exist yet and so starts empty.
class XattrDbTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path file = tmp / "xattr.json";
  XattrDb db = XattrDb::open(file);
};

TEST_F(XattrDbTest, FileHoldsEveryAttributeByteForByteInByteOrder) {
  EXPECT_EQ(db.set(RelPath("report.pdf"), "user.comment", "ok", 0), 0);
  // Values are written as arrays of byte numbers, so any byte survives JSON, and each successful
  // set rewrites the file.
  EXPECT_EQ(read_file(file), R"({"report.pdf":{"user.comment":[111,107]}})");

  EXPECT_EQ(db.set(RelPath(), "user.root", "", 0), 0);
  EXPECT_EQ(db.set(RelPath("B/\xc3\xa9t\xc3\xa9"), "user.z", "\x00\xff\x7f"s, 0), 0);
  EXPECT_EQ(db.set(RelPath("B/\xc3\xa9t\xc3\xa9"), "trusted.a\"q\\", "\n", 0), 0);
  EXPECT_EQ(db.set(RelPath("a.txt"), "user.tab\t", "x", 0), 0);
  // Paths sort by byte: the empty root, then "B/…", because capitals come before lower case, then
  // "a.txt", then "report.pdf", and names within a path sort the same way; quotes, backslashes,
  // tabs and newlines are escaped, and an empty value is [].
  EXPECT_EQ(read_file(file),
            "{\"\":{\"user.root\":[]},"
            "\"B/\xc3\xa9t\xc3\xa9\":{\"trusted.a\\\"q\\\\\":[10],\"user.z\":[0,255,127]},"
            "\"a.txt\":{\"user.tab\\t\":[120]},"
            "\"report.pdf\":{\"user.comment\":[111,107]}}");

  // A restart reads back exactly what was there.
  auto before = db.snapshot();
  XattrDb again = XattrDb::open(file);
  EXPECT_EQ(again.snapshot(), before);
  EXPECT_EQ(again.get(RelPath("B/\xc3\xa9t\xc3\xa9"), "user.z"), "\x00\xff\x7f"s);
}

TEST_F(XattrDbTest, FileIsOwnerOnlyEvenOverAnOpenOne) {
  // With umask 0, a file the store creates would keep its requested mode unmasked, so the 0600
  // seen below comes from the store itself.
  Umask none(0);
  write_file(file, "{}");
  ::chmod(file.c_str(), 0644);
  XattrDb store = XattrDb::open(file);
  ASSERT_EQ(store.set(RelPath("notes"), "user.secret", "hush", 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The save narrows a file that was already open to others to owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(XattrDbTest, CreateAndReplaceFlags) {
  struct Case {
    const char* name;
    bool exists;
    int flags;
    int answer;
  };
  // With both flags the answer follows from presence alone: EEXIST when the name exists, ENODATA
  // when it does not.
  const Case cases[] = {
      {"plain set of a new one", false, 0, 0},
      {"plain set over an old one", true, 0, 0},
      {"create of a new one", false, create_flag, 0},
      {"create over an old one", true, create_flag, EEXIST},
      {"replace of an old one", true, replace_flag, 0},
      {"replace of a missing one", false, replace_flag, ENODATA},
      {"both over an old one", true, create_flag | replace_flag, EEXIST},
      {"both on a missing one", false, create_flag | replace_flag, ENODATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    XattrDb store = XattrDb::open(dir / "xattr.json");
    // A second name keeps the path's entry in the file in every case, so a refusal is checked
    // against a file that is not empty.
    ASSERT_EQ(store.set(RelPath("f"), "user.other", "o", 0), 0);
    if (c.exists) {
      ASSERT_EQ(store.set(RelPath("f"), "user.c", "old", 0), 0);
    }
    const std::string before = read_file(dir / "xattr.json");
    EXPECT_EQ(store.set(RelPath("f"), "user.c", "new", c.flags), c.answer);
    if (c.answer == 0) {
      EXPECT_EQ(store.get(RelPath("f"), "user.c"), "new");
    } else {
      EXPECT_EQ(store.get(RelPath("f"), "user.c"), c.exists ? std::optional<std::string>("old") : std::nullopt);
      // The file is compared byte for byte with its state before the refused call.
      EXPECT_EQ(read_file(dir / "xattr.json"), before) << "a refusal changes nothing";
    }
  }
}

TEST_F(XattrDbTest, ListGivesNamesEachEndedByNul) {
  EXPECT_EQ(db.list(RelPath("f")), "");
  ASSERT_EQ(db.set(RelPath("f"), "user.b", "2", 0), 0);
  ASSERT_EQ(db.set(RelPath("f"), "user.a", "1", 0), 0);
  // "b" was set before "a", yet the list comes out in sorted order, with a NUL after each name
  // including the last.
  EXPECT_EQ(db.list(RelPath("f")), "user.a\0user.b\0"s);
}

TEST_F(XattrDbTest, RemovingTheLastAttributeDropsThePath) {
  // A missing name gives ENODATA whether or not the path has any entry.
  EXPECT_EQ(db.remove(RelPath("f"), "user.a"), ENODATA) << "no entry";
  ASSERT_EQ(db.set(RelPath("f"), "user.a", "1", 0), 0);
  ASSERT_EQ(db.set(RelPath("f"), "user.b", "2", 0), 0);
  EXPECT_EQ(db.remove(RelPath("f"), "user.c"), ENODATA) << "no such name";
  EXPECT_EQ(db.remove(RelPath("f"), "user.a"), 0);
  EXPECT_EQ(read_file(file), R"({"f":{"user.b":[50]}})");
  EXPECT_EQ(db.remove(RelPath("f"), "user.b"), 0);
  // Once the last name goes, the path's key goes too, leaving an empty object.
  EXPECT_EQ(read_file(file), "{}");
  EXPECT_EQ(db.list(RelPath("f")), "");
}

TEST_F(XattrDbTest, ForgetDropsAPathAndWhatIsBelowItOnly) {
  // "ab", "a b" and "a.txt" share the text prefix "a" but are not below it, so forget must match
  // whole path components.
  for (const char* p : {"a", "a/x", "a/x/y", "ab", "a b", "a.txt", "b"}) ASSERT_EQ(db.set(RelPath(p), "user.t", p, 0), 0);
  db.forget(RelPath("a"));
  std::set<std::string> left;
  for (const auto& [p, attrs] : XattrDb::open(file).snapshot()) left.insert(p.str());
  EXPECT_EQ(left, (std::set<std::string>{"ab", "a b", "a.txt", "b"}));

  // With the file deleted, a forget that drops nothing must not save, so the file stays absent.
  fs::remove(file);
  db.forget(RelPath("nothing/here"));
  EXPECT_FALSE(fs::exists(file)) << "nothing removed, nothing saved";
}

TEST_F(XattrDbTest, RemapMovesASubtreeAndDropsWhatTheTargetHeld) {
  ASSERT_EQ(db.set(RelPath("a"), "user.t", "a", 0), 0);
  ASSERT_EQ(db.set(RelPath("a/x"), "user.t", "ax", 0), 0);
  ASSERT_EQ(db.set(RelPath("ab"), "user.t", "ab", 0), 0);
  ASSERT_EQ(db.set(RelPath("b/y"), "user.t", "by", 0), 0);
  // Moving "a" onto "b" carries "a" and "a/x" along, drops what "b" held below it, and leaves
  // "ab".
  db.remap(RelPath("a"), RelPath("b"));
  XattrDb reread = XattrDb::open(file);
  EXPECT_EQ(reread.get(RelPath("b"), "user.t"), "a");
  EXPECT_EQ(reread.get(RelPath("b/x"), "user.t"), "ax");
  EXPECT_FALSE(reread.get(RelPath("b/y"), "user.t")) << "the replaced folder's attributes are gone";
  EXPECT_FALSE(reread.get(RelPath("a/x"), "user.t"));
  EXPECT_EQ(reread.get(RelPath("ab"), "user.t"), "ab") << "ab is not below a";

  // The target's parents "c" and "c/d" never had entries; the move works without them.
  db.remap(RelPath("b/x"), RelPath("c/d/x"));
  EXPECT_EQ(XattrDb::open(file).get(RelPath("c/d/x"), "user.t"), "ax");

  fs::remove(file);
  db.remap(RelPath("none"), RelPath("none2"));
  EXPECT_FALSE(fs::exists(file)) << "nothing moved or replaced, nothing saved";
  // A rename onto itself must not drop the target's attributes before moving, or it would lose its
  // own.
  db.remap(RelPath("b"), RelPath("b"));
  EXPECT_EQ(db.get(RelPath("b"), "user.t"), "a") << "a rename onto itself keeps the attributes";
}

TEST_F(XattrDbTest, UnreadableOrInvalidFilesGiveAnEmptyStore) {
  struct Case {
    const char* name;
    std::string content;
    bool warned;
  };
  // In every case the whole file is refused, even one whose first part is valid: nothing of it is
  // kept, and one warning is logged.
  const Case cases[] = {
      {"invalid JSON", "{\"a\":", true},
      {"valid JSON then other text", R"({"a":{"user.x":[1]}} {})", true},
      {"not an object", "[]", true},
      {"attributes not an object", R"({"a":[1]})", true},
      {"value not an array", R"({"a":{"user.x":"ok"}})", true},
      {"byte above 255", R"({"a":{"user.x":[256]}})", true},
      {"negative byte", R"({"a":{"user.x":[-1]}})", true},
      {"fraction", R"({"a":{"user.x":[1.5]}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "xattr.json", c.content);
    korvel_core::log::Capture log;
    XattrDb store = XattrDb::open(dir / "xattr.json");
    EXPECT_TRUE(store.snapshot().empty());
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "korvel_linux::xattr");
    EXPECT_TRUE(records[0].message.starts_with("xattr.json is unreadable (")) << records[0].message;
    EXPECT_TRUE(records[0].message.ends_with("); starting empty")) << records[0].message;
    // Opening never rewrites a refused file; only the next save replaces it.
    EXPECT_EQ(read_file(dir / "xattr.json"), c.content) << "left until the next save";
  }

  korvel_core::log::Capture log;
  // A missing file and a folder in the file's place both give an empty store with no warning.
  EXPECT_TRUE(XattrDb::open(tmp / "missing.json").snapshot().empty());
  fs::create_directory(tmp / "folder.json");
  EXPECT_TRUE(XattrDb::open(tmp / "folder.json").snapshot().empty());
  EXPECT_TRUE(log.records().empty()) << "a file that cannot be read is not reported";
}

TEST_F(XattrDbTest, ReadingTakesLaterDuplicatesAndTrailingWhiteSpace) {
  // A later duplicate key wins whole: the second "a" object replaces the first, so user.x is gone,
  // not merged; whitespace around the object is accepted.
  write_file(file, " {\"a\":{\"user.x\":[1],\"user.x\":[2]},\"a\":{\"user.y\":[3]}} \t\r\n");
  XattrDb store = XattrDb::open(file);
  EXPECT_FALSE(store.get(RelPath("a"), "user.x"));
  EXPECT_EQ(store.get(RelPath("a"), "user.y"), "\x03");
}

TEST_F(XattrDbTest, FailedSaveIsLoggedAndCaughtUpByTheNextOne) {
  fs::create_directory(tmp / "xattr.json.tmp");  // the write's temporary name is taken
  {
    korvel_core::log::Capture log;
    // The failed save leaves the change in memory and the call still answers 0; the failure only
    // shows as one Error record.
    EXPECT_EQ(db.set(RelPath("f"), "user.a", "1", 0), 0) << "the change stands";
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_TRUE(records[0].message.starts_with("xattr save: ")) << records[0].message;
  }
  EXPECT_EQ(db.get(RelPath("f"), "user.a"), "1");
  fs::remove(tmp / "xattr.json.tmp");
  ASSERT_EQ(db.set(RelPath("g"), "user.b", "2", 0), 0);
  // The next successful save writes both "f" and "g", so the change whose save failed is not lost.
  EXPECT_EQ(read_file(file), R"({"f":{"user.a":[49]},"g":{"user.b":[50]}})");
}

TEST_F(XattrDbTest, NamesTheFileCannotCarryAreRefused) {
  // A name or path with bytes that are not valid UTF-8 is refused with EINVAL before anything is
  // stored, and the store stays usable.
  EXPECT_EQ(db.set(RelPath("f"), "user.\xff", "1", 0), EINVAL);
  EXPECT_EQ(db.set(RelPath("\xfe"), "user.a", "1", 0), EINVAL);
  ASSERT_EQ(db.set(RelPath("f"), "user.a", "1", 0), 0);
  EXPECT_EQ(read_file(file), R"({"f":{"user.a":[49]}})") << "later saves still work";
}

TEST_F(XattrDbTest, RetiredStoreNeverWritesTheFileAgain) {
  ASSERT_EQ(db.set(RelPath("f"), "user.a", "1", 0), 0);
  db.retire();
  fs::remove(file);  // what sign-out's clean-up does next
  // After retire, the store also forgets what it held: get finds nothing, set still answers 0, and
  // neither set nor forget recreates the file.
  EXPECT_FALSE(db.get(RelPath("f"), "user.a"));
  EXPECT_EQ(db.set(RelPath("g"), "user.b", "2", 0), 0);
  db.forget(RelPath("g"));
  EXPECT_FALSE(fs::exists(file));
}

// The engine's pins as the pin attribute relies on them: a pin stands for
// the path and everything below it.
class FakePins final : public Pins {
 public:
  // A path counts as pinned if it equals a pin or lies below one.
  bool pinned(const RelPath& path) const override {
    for (const RelPath& p : pins) {
      if (p == path || path.is_descendant_of(p)) return true;
    }
    return false;
  }
  // The Pins interface declares these const, so the fields are mutable; calls keeps the order of
  // pin and unpin requests for checking.
  void pin(const RelPath& path) const override { calls.push_back("pin " + path.str()); pins.insert(path); }
  void unpin(const RelPath& path) const override { calls.push_back("unpin " + path.str()); pins.erase(path); }

  mutable std::set<RelPath> pins;
  mutable std::vector<std::string> calls;
};

// Builds Xattr over the base fixture's db and these pins; pins is declared first so it exists when
// xattr takes it.
class PinAttributeTest : public XattrDbTest {
 protected:
  FakePins pins;
  Xattr xattr{db, pins};
};

TEST_F(PinAttributeTest, PinOnAFolderIsReadOnEverythingBelowIt) {
  // One set of "always" gives exactly one pin call, and reading the attribute anywhere below the
  // folder answers "always".
  EXPECT_EQ(xattr.set(RelPath("photos"), "user.pin", "always", 0), 0);
  EXPECT_EQ(pins.calls, std::vector<std::string>{"pin photos"});
  for (const char* p : {"photos", "photos/a.jpg", "photos/2024/b.jpg"}) {
    EXPECT_EQ(xattr.get(RelPath(p), "user.pin"), "always") << p;
  }
  // "photosets" shares the text prefix but is not below "photos".
  EXPECT_FALSE(xattr.get(RelPath("photosets/c.jpg"), "user.pin"));

  EXPECT_EQ(xattr.set(RelPath("photos"), "user.pin", "auto", 0), 0);
  EXPECT_EQ(pins.calls.back(), "unpin photos");
  // After "auto" unpins the folder, reading gives no value at all rather than "auto".
  EXPECT_FALSE(xattr.get(RelPath("photos/a.jpg"), "user.pin"));
}

TEST_F(PinAttributeTest, OnlyTheTwoExactValuesAreTaken) {
  for (const std::string& value :
       {"Always"s, "ALWAYS"s, "always\n"s, "always\0"s, ""s, "auto "s, "Auto"s, "yes"s, "1"s}) {
    EXPECT_EQ(xattr.set(RelPath("f"), "user.pin", value, 0), EINVAL) << ::testing::PrintToString(value);
  }
  EXPECT_TRUE(pins.calls.empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(PinAttributeTest, FlagsDoNotApplyAndNothingIsStoredOrListed) {
  ASSERT_EQ(xattr.set(RelPath("f"), "user.pin", "always", 0), 0);
  // The pin name ignores create and replace: create on a pinned path and replace on a never pinned
  // one both answer 0.
  EXPECT_EQ(xattr.set(RelPath("f"), "user.pin", "always", create_flag), 0) << "pinned already";
  EXPECT_EQ(xattr.set(RelPath("g"), "user.pin", "auto", replace_flag), 0) << "never pinned";
  // The pin value never reaches the db: it is not listed, not found, and no file is written.
  EXPECT_EQ(db.list(RelPath("f")), "");
  EXPECT_FALSE(db.get(RelPath("f"), "user.pin"));
  EXPECT_FALSE(fs::exists(file));

  ASSERT_EQ(xattr.set(RelPath("f"), "user.comment", "hi", 0), 0);
  // Names other than the pin still reach the db, so create over an existing name gives EEXIST and
  // keeps the old value.
  EXPECT_EQ(xattr.set(RelPath("f"), "user.comment", "again", create_flag), EEXIST) << "other names keep flags";
  EXPECT_EQ(xattr.get(RelPath("f"), "user.comment"), "hi");
  EXPECT_EQ(read_file(file), R"({"f":{"user.comment":[104,105]}})");
}

TEST_F(PinAttributeTest, StoredPinFromAnOldFileIsIgnored) {
  write_file(file, R"({"f":{"user.pin":[97,108,119,97,121,115],"user.x":[1]}})");
  XattrDb store = XattrDb::open(file);
  // A pin stored in an old file is dropped on open; only user.x stays listed.
  EXPECT_EQ(store.list(RelPath("f")), "user.x\0"s);
  Xattr view(store, pins);
  EXPECT_FALSE(view.get(RelPath("f"), "user.pin")) << "the engine's pins decide";
}

// A store written before the mount kept to "user." names may hold others:
// the mount lists only the names it answers for, in the store's order.
TEST_F(PinAttributeTest, ListingGivesTheSupportedNamesOnly) {
  // The store keeps every name it reads; Xattr's list keeps only names that start with "user."
  // with the dot, so "users.c" and a bare "user" are left out, while "user." alone is accepted.
  write_file(file, R"({"f":{"security.selinux":[1],"system.posix_acl_access":[2],"trusted.t":[3],)"
                   R"("user.a":[4],"user.b":[5],"users.c":[6]}})");
  XattrDb store = XattrDb::open(file);
  ASSERT_EQ(store.list(RelPath("f")), "security.selinux\0system.posix_acl_access\0trusted.t\0user.a\0user.b\0users.c\0"s)
      << "the store itself keeps every name";
  EXPECT_EQ(Xattr(store, pins).list(RelPath("f")), "user.a\0user.b\0"s);
  EXPECT_EQ(Xattr(store, pins).list(RelPath("g")), "");
  for (const char* name : {"user.a", "user.pin", "user."}) EXPECT_TRUE(supported(name)) << name;
  for (const char* name : {"security.selinux", "system.posix_acl_access", "trusted.t", "users.c", "user", ""}) {
    EXPECT_FALSE(supported(name)) << name;
  }
}

}  // namespace
