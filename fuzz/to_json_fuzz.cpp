// to_json of every outcome record, filled with arbitrary texts and numbers. Rendering
// succeeds exactly when every text is valid UTF-8; then the output is the compact text that
// the escaping rules give, byte for byte, it parses as JSON, it is already in the form a
// compact writer gives, and its strings read back as the record's texts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "check.hpp"
#include "common/outcomes.hpp"
#include "common/text.hpp"

namespace {

using namespace merl;
using Json = nlohmann::ordered_json;

// A JSON string by the rules of the outcome text: '"', '\\' and the controls escaped, all
// else (including '/' and U+007F) as its own bytes.
std::string json_string(std::string_view text) {
  // The text is copied byte by byte. Only the cases below change a byte, so multibyte UTF-8
  // sequences pass through unchanged.
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

const char* boolean(bool value) {
  return value ? "true" : "false";
}

template <typename Item, typename Render>
std::string array(const std::vector<Item>& items, Render render) {
  std::string out = "[";
  // A comma goes before every item except the first: three items give "[a,b,c]", and no items give
  // "[]".
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + render(items[i]);
  return out + "]";
}

std::string expected(const PerchInfo& p) {
  // Doubled braces are literal braces for fmt. pending is printed as a bare decimal number, and
  // the texts go through json_string.
  return fmt::format(R"({{"id":{},"pending":{},"state":{},"online":{},"is_glim":{}}})",
                     json_string(p.id), p.pending, json_string(p.state), boolean(p.online),
                     boolean(p.is_glim));
}

std::string expected(const DoctorCheck& c) {
  return fmt::format(R"({{"name":{},"status":{},"detail":{}}})", json_string(c.name),
                     json_string(c.status), json_string(c.detail));
}

std::string expected(const SendOutcome& o) {
  // The status name is placed between quotes without escaping. It also counts as a document
  // string, which is why the callers add it to the expected strings.
  return fmt::format(R"({{"target":{},"status":"{}","queued":{}}})", json_string(o.target),
                     json_name(o.status), boolean(o.queued));
}

std::string expected(const RingOutcome& o) {
  return fmt::format(R"({{"target":{},"status":"{}","reply":{}}})", json_string(o.target),
                     json_name(o.status), o.reply ? json_string(*o.reply) : "null");
}

std::string expected(const WhoamiOutcome& o) {
  return fmt::format(R"({{"merl_id":{},"is_glim":{}}})", json_string(o.merl_id),
                     boolean(o.is_glim));
}

std::string expected(const ListOutcome& o) {
  const auto item = [](const PerchInfo& p) { return expected(p); };
  return fmt::format(R"({{"online":{},"offline":{}}})", array(o.online, item),
                     array(o.offline, item));
}

std::string expected(const StopOutcome& o) {
  // json_string renders each stopped id directly, with no wrapper needed.
  return fmt::format(R"({{"stopped":{},"mode":"{}"}})", array(o.stopped, json_string),
                     json_name(o.mode));
}

std::string expected(const DoctorOutcome& o) {
  const auto item = [](const DoctorCheck& c) { return expected(c); };
  // The three counts are bare numbers, so none of them appear among the document's strings.
  return fmt::format(R"({{"checks":{},"pass_count":{},"warn_count":{},"fail_count":{}}})",
                     array(o.checks, item), o.pass_count, o.warn_count, o.fail_count);
}

// Every string in the parsed document, in document order.
void strings_of(const Json& j, std::vector<std::string>& out) {
  // Keys are never collected: iterating a JSON object yields only its values, so the expected
  // lists contain values alone.
  if (j.is_string()) out.push_back(j.get<std::string>());
  if (j.is_structured()) {
    for (const Json& item : j) strings_of(item, out);
  }
}

// Draws every text of a record and remembers whether all of them were valid UTF-8. One invalid
// text turns the flag false for good.
class Texts {
 public:
  explicit Texts(FuzzedDataProvider& input) : input_(input) {}
  std::string next() {
    // Each text is at most 64 bytes and may be empty.
    std::string text = input_.ConsumeRandomLengthString(64);
    all_valid_ = all_valid_ && is_valid_utf8(text);
    return text;
  }
  bool all_valid() const { return all_valid_; }

 private:
  FuzzedDataProvider& input_;
  bool all_valid_ = true;
};

template <typename Record>
void check(const Record& record, const Texts& texts, const std::vector<std::string>& strings) {
  const auto json = to_json(record);
  // Names from json_name are not drawn through Texts, so only the drawn texts decide whether
  // rendering may fail.
  FUZZ_CHECK(json.has_value() == texts.all_valid());
  if (!json) return;
  FUZZ_CHECK(*json == expected(record));
  // With exceptions off, a parse failure returns a discarded value instead of throwing, which the
  // next check catches.
  const Json parsed = Json::parse(*json, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!parsed.is_discarded() && parsed.is_object());
  // The ordered_json type keeps keys in insertion order. Its compact dump therefore reproduces the
  // rendered key order, and any stray white space or different escaping would make the comparison
  // fail.
  FUZZ_CHECK(parsed.dump() == *json);
  std::vector<std::string> found;
  strings_of(parsed, found);
  // The strings must match in order, so each case lists them in the order the record's fields are
  // rendered.
  FUZZ_CHECK(found == strings);
}

// The provider consumes bytes in call order, so each field is drawn in the same order for the same
// input.
PerchInfo perch(FuzzedDataProvider& input, Texts& texts) {
  PerchInfo p;
  p.id = texts.next();
  p.pending = input.ConsumeIntegral<std::uint64_t>();
  p.state = texts.next();
  p.online = input.ConsumeBool();
  p.is_glim = input.ConsumeBool();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Draws seven choices; choice 6 falls to the default case, which builds a DoctorOutcome.
  switch (input.ConsumeIntegralInRange(0, 6)) {
    case 0: {
      Texts texts(input);
      // Braced initialisation evaluates left to right, so the target text is drawn before the
      // status and the flag.
      SendOutcome o{texts.next(),
                    input.PickValueInArray({SendStatus::Sent, SendStatus::Queued,
                                            SendStatus::NoPerch, SendStatus::EmptyMessage}),
                    input.ConsumeBool()};
      check(o, texts, {o.target, json_name(o.status)});
      break;
    }
    case 1: {
      Texts texts(input);
      RingOutcome o;
      o.target = texts.next();
      o.status = input.PickValueInArray({RingStatus::SentAndReplied, RingStatus::Queued,
                                         RingStatus::NoPerch, RingStatus::EmptyMessage});
      // The reply is drawn only when the flag is set. It is pushed after the status, matching
      // where it is rendered.
      if (input.ConsumeBool()) o.reply = texts.next();
      std::vector<std::string> strings{o.target, json_name(o.status)};
      if (o.reply) strings.push_back(*o.reply);
      check(o, texts, strings);
      break;
    }
    case 2: {
      Texts texts(input);
      WhoamiOutcome o{texts.next(), input.ConsumeBool()};
      check(o, texts, {o.merl_id});
      break;
    }
    case 3: {
      Texts texts(input);
      const PerchInfo p = perch(input, texts);
      // pending and the two flags are not strings, so only id and state are expected.
      check(p, texts, {p.id, p.state});
      break;
    }
    case 4: {
      Texts texts(input);
      ListOutcome o;
      std::vector<std::string> strings;
      for (auto* side : {&o.online, &o.offline}) {
        // Each side holds zero to three perches, online drawn first.
        const int count = input.ConsumeIntegralInRange(0, 3);
        for (int i = 0; i < count; ++i) side->push_back(perch(input, texts));
      }
      // The strings are gathered after both sides are built, online then offline, each perch as id
      // then state, matching the rendering order.
      for (const auto* side : {&o.online, &o.offline}) {
        for (const PerchInfo& p : *side) {
          strings.push_back(p.id);
          strings.push_back(p.state);
        }
      }
      check(o, texts, strings);
      break;
    }
    case 5: {
      Texts texts(input);
      StopOutcome o;
      // Zero to four ids are drawn; an empty list still has to render as [].
      const int count = input.ConsumeIntegralInRange(0, 4);
      for (int i = 0; i < count; ++i) o.stopped.push_back(texts.next());
      o.mode = input.ConsumeBool() ? StopMode::All : StopMode::Single;
      std::vector<std::string> strings = o.stopped;
      strings.push_back(json_name(o.mode));
      check(o, texts, strings);
      break;
    }
    default: {
      Texts texts(input);
      DoctorOutcome o;
      std::vector<std::string> strings;
      const int count = input.ConsumeIntegralInRange(0, 4);
      for (int i = 0; i < count; ++i) {
        DoctorCheck c;
        c.name = texts.next();
        c.status = texts.next();
        c.detail = texts.next();
        // Each check adds name, status and detail, the same order in which its object is rendered.
        strings.insert(strings.end(), {c.name, c.status, c.detail});
        o.checks.push_back(std::move(c));
      }
      // The counts are drawn independently, with no link to the number or statuses of the checks.
      o.pass_count = input.ConsumeIntegral<std::uint32_t>();
      o.warn_count = input.ConsumeIntegral<std::uint32_t>();
      o.fail_count = input.ConsumeIntegral<std::uint32_t>();
      check(o, texts, strings);
      break;
    }
  }
  return 0;
}
