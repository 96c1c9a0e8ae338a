/*
 * Exercises the info.json record reader, writer and file helpers. Inputs are built as raw JSON
 * texts from a fixed list of members, with one member replaced, appended or removed, so each case
 * states only its difference from a complete record. Readings are compared through describe(),
 * which flattens every field, including which form pid took, into one JSON string; a single string
 * comparison thus covers the whole record, and a failure shows all of it. The remaining tests
 * check a write-then-read round trip, state names, is_glim, and the pid helpers reading an
 * info.json under a temporary perch directory.
 */
#include "common/types.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"

namespace merl {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// The members of a complete record as raw JSON values.
Members base_members() {
  // The six members every record needs; the "no …" cases reject each one missing. pid sits at
  // index 3, and the tests that edit m[3] or m[4] rely on that position.
  return {{"merl_id", R"("m1")"},    {"started", R"("2024-05-01T10:00:00Z")"},
          {"mode", R"("listen")"},   {"pid", "1234"},
          {"session_id", R"("s1")"}, {"state", R"("listener")"}};
}

// Keys and values are written verbatim, with no escaping, reordering or removal of repeats. For
// example, {{"a","1"},{"b","2"}} gives {"a":1,"b":2}. This is how duplicate keys and escaped keys
// reach the parser unchanged.
std::string object_text(const Members& members) {
  std::string text = "{";
  for (const auto& [key, value] : members) {
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":" + value;
  }
  return text + "}";
}

// The base record with `key` set to the raw `value` (replaced in place, else appended).
std::string with(const std::string& key, const std::string& value) {
  Members members = base_members();
  // Replaces every member with that key. If the base has no such key, as with parent_pid or cwd,
  // the member is appended at the end.
  bool replaced = false;
  for (auto& member : members) {
    if (member.first == key) {
      member.second = value;
      replaced = true;
    }
  }
  if (!replaced) members.emplace_back(key, value);
  return object_text(members);
}

std::string without(const std::string& key) {
  Members members = base_members();
  // Removes every member with that key, leaving the others in their original order.
  std::erase_if(members, [&](const auto& member) { return member.first == key; });
  return object_text(members);
}

// The reading base_members() should produce. Optional fields keep their defaults: no parent_pid,
// ids or cwd, and an empty history.
InfoJson base_record() {
  InfoJson result;
  result.merl_id = "m1";
  result.started = "2024-05-01T10:00:00Z";
  result.mode = "listen";
  result.pid = std::uint32_t{1234};
  result.session_id = "s1";
  result.state = PerchState::Listener;
  return result;
}

// Starts from the base reading and applies one change, so a case's expectation differs from the
// base only where its text does.
std::optional<InfoJson> record(const std::function<void(InfoJson&)>& change) {
  InfoJson result = base_record();
  change(result);
  return result;
}

// An empty optional, meaning the parser must reject the text.
const std::optional<InfoJson> kUnreadable;

// Every field of a reading, as one comparable text; "unreadable" for none.
std::string describe(const std::optional<InfoJson>& reading) {
  if (!reading) return "unreadable";
  nlohmann::json out;
  out["merl_id"] = reading->merl_id;
  out["started"] = reading->started;
  out["mode"] = reading->mode;
  // pid is recorded under "number" or "text", so the integer 1234 and the string "1234" describe
  // differently.
  if (const auto* number = std::get_if<std::uint32_t>(&reading->pid)) {
    out["pid"] = {{"number", *number}};
  } else {
    out["pid"] = {{"text", std::get<std::string>(reading->pid)}};
  }
  out["session_id"] = reading->session_id;
  out["state"] = state_name(reading->state);
  // Absent optionals are written as "none", so an absent member and a null member describe alike,
  // which the null cases rely on.
  out["parent_pid"] = reading->parent_pid ? nlohmann::json(*reading->parent_pid) : "none";
  out["parent_id"] = reading->parent_id ? nlohmann::json(*reading->parent_id) : "none";
  out["agent_id"] = reading->agent_id ? nlohmann::json(*reading->agent_id) : "none";
  out["cwd"] = reading->cwd ? nlohmann::json(*reading->cwd) : "none";
  out["project_history"] = reading->project_history;
  return out.dump();
}

struct Case {
  const char* name;
  std::string text;
  std::optional<InfoJson> expected;
};

std::vector<Case> cases() {
  const std::string base = object_text(base_members());
  return {
      // The whole text.
      {"complete record", base, base_record()},
      {"white space around the object", " \t\r\n" + base + "\n\r\t ", base_record()},
      {"members in another order",
       R"({"state":"listener","session_id":"s1","pid":1234,"mode":"listen",)"
       R"("started":"2024-05-01T10:00:00Z","merl_id":"m1"})",
       base_record()},
      {"empty text", "", kUnreadable},
      {"only white space", "  \n", kUnreadable},
      {"byte-order mark", "\xEF\xBB\xBF" + base, kUnreadable},
      {"white space, then byte-order mark", " \xEF\xBB\xBF" + base, kUnreadable},
      {"characters after the object", base + " x", kUnreadable},
      {"second object after the first", base + "{}", kUnreadable},
      {"cut short", base.substr(0, base.size() - 1), kUnreadable},
      {"array instead of object", "[" + base + "]", kUnreadable},
      {"null instead of object", "null", kUnreadable},
      {"string instead of object", R"("x")", kUnreadable},
      {"comment", "/* c */" + base, kUnreadable},
      {"trailing comma", base.substr(0, base.size() - 1) + ",}", kUnreadable},
      {"invalid UTF-8 in a string", with("mode", "\"a\xFF\""), kUnreadable},
      {"encoded surrogate in a string", with("mode", "\"\xED\xA0\x80\""), kUnreadable},
      {"lone surrogate escape", with("mode", R"("\ud800")"), kUnreadable},

      // pid.
      {"pid 0", with("pid", "0"), record([](auto& r) { r.pid = std::uint32_t{0}; })},
      {"pid 4294967295", with("pid", "4294967295"),
       record([](auto& r) { r.pid = std::uint32_t{4294967295}; })},
      {"pid -0 is the integer 0", with("pid", "-0"),
       record([](auto& r) { r.pid = std::uint32_t{0}; })},
      {"pid as digits in a string", with("pid", R"("1234")"),
       record([](auto& r) { r.pid = std::string("1234"); })},
      {"pid as any string", with("pid", R"("not a number")"),
       record([](auto& r) { r.pid = std::string("not a number"); })},
      {"pid -1", with("pid", "-1"), kUnreadable},
      {"pid 4294967296", with("pid", "4294967296"), kUnreadable},
      {"pid past 64 bits", with("pid", "18446744073709551616"), kUnreadable},
      {"pid 12.0", with("pid", "12.0"), kUnreadable},
      {"pid 1e999", with("pid", "1e999"), kUnreadable},
      {"pid 1e999 after unknown 1e999", object_text([] {
         Members m = base_members();
         // Inserting "big" at the front shifts pid from index 3 to 4. The case checks that
         // skipping an out-of-range number under an unknown key does not extend to a second such
         // number in pid.
         m.insert(m.begin(), {"big", "1e999"});
         m[4].second = "1e999";
         return m;
       }()),
       kUnreadable},
      {"pid 1e3", with("pid", "1e3"), kUnreadable},
      {"pid null", with("pid", "null"), kUnreadable},
      {"pid true", with("pid", "true"), kUnreadable},
      {"pid array", with("pid", "[1234]"), kUnreadable},
      {"pid object", with("pid", R"({"n":1234})"), kUnreadable},

      // parent_pid.
      {"parent_pid number", with("parent_pid", "42"), record([](auto& r) { r.parent_pid = 42; })},
      {"parent_pid null", with("parent_pid", "null"), base_record()},
      {"parent_pid -1", with("parent_pid", "-1"), kUnreadable},
      {"parent_pid 4294967296", with("parent_pid", "4294967296"), kUnreadable},
      {"parent_pid 1.5", with("parent_pid", "1.5"), kUnreadable},
      {"parent_pid string", with("parent_pid", R"("42")"), kUnreadable},

      // Optional texts and the history.
      {"optional texts given", object_text([] {
         Members m = base_members();
         m.insert(m.end(), {{"parent_id", R"("p")"}, {"agent_id", R"("a")"}, {"cwd", R"("/w")"}});
         return m;
       }()),
       record([](auto& r) {
         r.parent_id = "p";
         r.agent_id = "a";
         r.cwd = "/w";
       })},
      {"optional texts null", object_text([] {
         Members m = base_members();
         // Null optional texts read the same as absent ones, so the expectation is the plain base.
         m.insert(m.end(), {{"parent_id", "null"}, {"agent_id", "null"}, {"cwd", "null"}});
         return m;
       }()),
       base_record()},
      {"cwd number", with("cwd", "5"), kUnreadable},
      {"agent_id array", with("agent_id", R"(["a"])"), kUnreadable},
      {"project_history", with("project_history", R"(["/a","/b"])"), record([](auto& r) {
         // The history keeps its order; an empty array matches the base, but null does not.
         r.project_history = {"/a", "/b"};
       })},
      {"project_history empty", with("project_history", "[]"), base_record()},
      {"project_history null", with("project_history", "null"), kUnreadable},
      {"project_history string", with("project_history", R"("/a")"), kUnreadable},
      {"project_history with a number", with("project_history", R"(["/a",1])"), kUnreadable},
      {"project_history with null", with("project_history", R"([null])"), kUnreadable},
      {"project_history nested", with("project_history", R"([["/a"]])"), kUnreadable},

      // Required members and their forms.
      {"no merl_id", without("merl_id"), kUnreadable},
      {"no started", without("started"), kUnreadable},
      {"no mode", without("mode"), kUnreadable},
      {"no pid", without("pid"), kUnreadable},
      {"no session_id", without("session_id"), kUnreadable},
      {"no state", without("state"), kUnreadable},
      {"merl_id null", with("merl_id", "null"), kUnreadable},
      {"session_id number", with("session_id", "7"), kUnreadable},
      {"texts taken as decoded, not trimmed", with("merl_id", R"(" a\"b\u00e9\n ")"),
       record([](auto& r) { r.merl_id = " a\"b\xC3\xA9\n "; })},

      // state.
      {"state glim", with("state", R"("glim")"),
       record([](auto& r) { r.state = PerchState::Glim; })},
      {"state working", with("state", R"("working")"),
       record([](auto& r) { r.state = PerchState::Working; })},
      {"state Glim capitalised", with("state", R"("Glim")"), kUnreadable},
      {"state outside the list", with("state", R"("sleeping")"), kUnreadable},
      {"state with a blank", with("state", R"("glim ")"), kUnreadable},
      {"state number", with("state", "2"), kUnreadable},

      // Unknown keys and repeats.
      {"unknown keys of every kind", object_text([] {
         Members m = base_members();
         // Unknown members may hold any JSON at all: nested repeats of known keys, negatives,
         // fractions, out-of-range numbers and a 401-digit integer. None of these reach the
         // record.
         m.insert(m.end(), {{"extra", R"({"pid":-1,"pid":[1.5,null,{"state":"x"}]})"},
                            {"list", R"([[], {}, -7, 1e999, -0.5e999, true, "s"])"},
                            {"big", "1" + std::string(400, '0')},
                            {"n", "-3"},
                            {"f", "0.5"},
                            {"z", "null"}});
         return m;
       }()),
       base_record()},
      // Numbers beyond the range of a double are skipped under unknown keys, in one pass
      // however many there are; elsewhere they make the record unreadable, and text that
      // only looks like one inside a string stays as it is.
      {"many 1e999 under an unknown key", object_text([] {
         Members m = base_members();
         std::string many = "[1e999";
         // Adds 80,001 out-of-range numbers under one key. Per the comment above, they are skipped
         // in a single pass.
         for (int i = 0; i < 40000; ++i) many += ",-1E+999,2e400";
         m.emplace_back("junk", many + "]");
         return m;
       }()),
       base_record()},
      {"parent_pid 1e999", with("parent_pid", "1e999"), kUnreadable},
      {"project_history holding 1e999", with("project_history", R"(["a",1e999])"), kUnreadable},
      {"1e999 inside strings is text", with("merl_id", R"("1e999 \" 1e999")"),
       record([](auto& r) { r.merl_id = "1e999 \" 1e999"; })},
      {"unknown key twice", object_text([] {
         Members m = base_members();
         // Repeating an unknown key is tolerated, while repeating a known key is not, as the next
         // cases show.
         m.insert(m.end(), {{"extra", "1"}, {"extra", "2"}});
         return m;
       }()),
       base_record()},
      {"pid twice", object_text([] {
         Members m = base_members();
         m.emplace_back("pid", "1234");
         return m;
       }()),
       kUnreadable},
      {"optional member twice, both null", object_text([] {
         Members m = base_members();
         // A repeat is rejected even when both values are null and would each be accepted alone.
         m.insert(m.end(), {{"cwd", "null"}, {"cwd", "null"}});
         return m;
       }()),
       kUnreadable},
      {"member repeated through an escape", object_text([] {
         Members m = base_members();
         // The backslash reaches the JSON text, so the key is compared after its escape is decoded
         // and counts as a repeat of mode.
         m.emplace_back("mod\\u0065", R"("x")");
         return m;
       }()),
       kUnreadable},
  };
}

// On failure, prints the case name and its raw text next to the two descriptions.
TEST(ParseInfoJson, ReadsExactlyTheAcceptedForms) {
  for (const Case& c : cases()) {
    EXPECT_EQ(describe(parse_info_json(c.text)), describe(c.expected))
        << c.name << "\n  text: " << c.text;
  }
}

TEST(FormatInfoJson, ReadsBackThroughTheReader) {
  InfoJson full;
  // The quotes in merl_id check that the writer escapes them. A pid at the 32-bit maximum and a
  // parent_pid of 0 check the range edges, and a zero parent_pid must come back as present rather
  // than as none.
  full.merl_id = "alice \"quoted\"";
  full.started = "2024-01-01T00:00:00Z";
  full.mode = "listen";
  full.pid = std::uint32_t{4294967295u};
  full.session_id = "s";
  full.state = PerchState::Glim;
  full.parent_pid = 0;
  full.cwd = "/tmp";
  full.project_history = {"a", "b"};
  InfoJson minimal = full;
  // The text form of pid must be written back as a JSON string. Cleared optionals must be left out
  // of the output, or written in a form the reader accepts.
  minimal.pid = std::string("1234");
  minimal.parent_pid.reset();
  minimal.cwd.reset();
  minimal.project_history.clear();
  // Only some fields are compared; a failure here would show which of them the writer or the
  // reader gets wrong.
  for (const InfoJson& record : {full, minimal}) {
    const auto read = parse_info_json(format_info_json(record));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->merl_id, record.merl_id);
    EXPECT_EQ(read->pid, record.pid);
    EXPECT_EQ(read->state, record.state);
    EXPECT_EQ(read->parent_pid, record.parent_pid);
    EXPECT_EQ(read->cwd, record.cwd);
    EXPECT_EQ(read->project_history, record.project_history);
  }
}

TEST(StateName, EveryStateRoundTripsThroughItsName) {
  // Each name is checked both ways: state_name must produce it, and parsing it inside an otherwise
  // complete record must give back the same state.
  const std::vector<std::pair<PerchState, std::string>> states = {
      {PerchState::Listener, "listener"}, {PerchState::Corvel, "corvel"},
      {PerchState::Glim, "glim"},         {PerchState::Veyra, "veyra"},
      {PerchState::Tarsen, "tarsen"},     {PerchState::Fennic, "fennic"},
      {PerchState::Working, "working"}};
  for (const auto& [state, name] : states) {
    EXPECT_EQ(state_name(state), name);
    const auto reading = parse_info_json(with("state", "\"" + name + "\""));
    ASSERT_TRUE(reading) << name;
    EXPECT_EQ(reading->state, state) << name;
  }
}

TEST(IsGlim, OnlyARecordInStateGlim) {
  // No reading at all counts as not glim, just as a listener record does.
  EXPECT_FALSE(is_glim(std::nullopt));
  EXPECT_FALSE(is_glim(base_record()));
  EXPECT_TRUE(is_glim(record([](auto& r) { r.state = PerchState::Glim; })));
}

class PerchFiles : public ::testing::Test {
 protected:
  // Writes info.json inside the perch directory that the readers are given.
  void write_info(std::string_view text) { testing::write_text(perch() / "info.json", text); }
  fs::path perch() const { return dir_.path() / "agent"; }

 private:
  testing::TempDir dir_;
};

TEST_F(PerchFiles, ReadsTheRecordAndItsPids) {
  // parent_pid is appended, since the base has none, so the full reading gains 77 and both pid
  // helpers return numbers.
  write_info(with("parent_pid", "77"));
  EXPECT_EQ(describe(read_info_json(perch())),
            describe(record([](auto& r) { r.parent_pid = 77; })));
  EXPECT_EQ(read_pid(perch()), 1234u);
  EXPECT_EQ(read_parent_pid(perch()), 77u);
}

TEST_F(PerchFiles, PidInTextFormGivesNoPidButKeepsTheParent) {
  write_info(object_text([] {
    Members m = base_members();
    // Index 3 is pid, so here pid takes its text form. The record stays readable, but read_pid
    // gives none while read_parent_pid still reads 77.
    m[3].second = R"("1234")";
    m.emplace_back("parent_pid", "77");
    return m;
  }()));
  ASSERT_TRUE(read_info_json(perch()));
  EXPECT_EQ(read_pid(perch()), std::nullopt);
  EXPECT_EQ(read_parent_pid(perch()), 77u);
}

TEST_F(PerchFiles, PidZeroIsRead) {
  // A pid of 0 is a value, not the absence of one.
  write_info(with("pid", "0"));
  EXPECT_EQ(read_pid(perch()), 0u);
}

TEST_F(PerchFiles, NullOrMissingParentPidGivesNone) {
  write_info(with("parent_pid", "null"));
  EXPECT_EQ(read_parent_pid(perch()), std::nullopt);
  // This overwrites the file, so the second reading sees a record with no parent_pid member at
  // all.
  write_info(object_text(base_members()));
  EXPECT_EQ(read_parent_pid(perch()), std::nullopt);
}

TEST_F(PerchFiles, UnusableFilesGiveNone) {
  // The 40-character cut ends inside the object, so the text is never a complete record.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"byte-order mark", "\xEF\xBB\xBF" + with("parent_pid", "77")},
      {"invalid UTF-8 outside strings", with("parent_pid", "77") + "\n\xC0\xAF"},
      {"invalid UTF-8 in a string", with("mode", "\"\xED\xA0\x80\"")},
      {"cut short", with("parent_pid", "77").substr(0, 40)},
  };
  // Runs before any write, so the perch holds no info.json yet.
  EXPECT_EQ(describe(read_info_json(perch())), "unreadable") << "missing file";
  for (const auto& [name, content] : files) {
    write_info(content);
    EXPECT_EQ(describe(read_info_json(perch())), "unreadable") << name;
    // Once the record cannot be read, neither helper returns a pid.
    EXPECT_EQ(read_pid(perch()), std::nullopt) << name;
    EXPECT_EQ(read_parent_pid(perch()), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace merl
