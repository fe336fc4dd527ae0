/*
 * Turns requests and responses into JSON headers and back, and moves those headers with their
 * samples over a byte channel as length-prefixed frames. The two halves are independent: the
 * encoders and decoders see only header text, while read_frame and write_frame never look inside
 * it. Decoding helpers report bad input by throwing, and decode_guarded turns those exceptions
 * into error results at the boundary. The names written by the encoders must match the ones the
 * decoders look up, since both ends of the pipe depend on them.
 */
#include "speech/speech_engine/protocol.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "core/util/json.h"
#include "core/util/utf8.h"

namespace quor::speech_engine {

using json::Json;
using json::OrderedJson;

// These spellings travel in the request header and must stay in step with decode_mode. The return
// after the switch is reached only for a value outside the enumeration.
const char* to_string(Mode m) {
  switch (m) {
    case Mode::Plain: return "plain";
    case Mode::Scored: return "scored";
    case Mode::Timed: return "timed";
  }
  return "plain";
}

namespace {

// Floats go out in their shortest form ("-0.25", not "-0.25000000372529").
Json float_json(float f) {
  // JSON has no number for NaN or infinity, so null takes their place.
  if (!std::isfinite(f)) return Json(nullptr);
  return Json(std::stod(fmt::format("{}", f)));
}

// Parses exactly one JSON value and rejects an object member given twice.
Json parse_strict(const std::string& text) {
  // One set of names for each object still open, innermost last. {"a":{"x":1},"b":{"x":2}} passes
  // because each inner object gets its own set, while {"x":1,"x":2} fails at the second key.
  // Without this check the parser would silently keep one of the two values.
  std::vector<std::set<std::string>> keys;
  Json::parser_callback_t cb = [&keys](int, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        if (!keys.empty() && !keys.back().insert(k).second)
          throw json::DecodeError(fmt::format("duplicate field `{}`", k));
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return Json::parse(text, cb, true, false);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto pos = what.find("] "); pos != std::string::npos && what.rfind("[json.exception", 0) == 0)
      what = what.substr(pos + 2);
    throw json::DecodeError(what);
  }
}

// Runs fn on the parsed header and converts parse, type and field errors to a failed result of
// fn's own return type. The parsed value is destroyed on return, so fn must return data it owns,
// not references into it.
template <typename Fn>
auto decode_guarded(const std::string& header, Fn&& fn) -> decltype(fn(std::declval<const Json&>())) {
  using R = decltype(fn(std::declval<const Json&>()));
  try {
    Json v = parse_strict(header);
    return fn(v);
  } catch (const json::DecodeError& e) {
    return R(err(e.what()));
  } catch (const Json::exception& e) {
    return R(err(e.what()));
  }
}

[[noreturn]] void unknown_variant(const std::string& got, const char* expected) {
  throw json::DecodeError(fmt::format("unknown variant `{}`, expected {}", got, expected));
}

// A location is an object whose only key names the kind and whose value is the path, such as
// {"Whisper":"/models/a.bin"}. The size check rejects both an empty object, for which begin()
// could not be dereferenced, and one naming two kinds.
ModelLocation decode_location(const Json& v) {
  if (!v.is_object()) json::invalid_type(v, "enum ModelLocation");
  if (v.size() != 1)
    throw json::DecodeError(fmt::format("invalid value: {}, expected map with a single key", json::unexpected(v)));
  auto it = v.begin();
  ModelLocation loc;
  if (it.key() == "Whisper") loc.kind = ModelLocation::Kind::Whisper;
  else if (it.key() == "Parakeet") loc.kind = ModelLocation::Kind::Parakeet;
  else unknown_variant(it.key(), "`Whisper` or `Parakeet`");
  loc.path = json::decode<std::string>(it.value());
  return loc;
}

Mode decode_mode(const Json& v) {
  auto s = json::decode<std::string>(v);
  if (s == "plain") return Mode::Plain;
  if (s == "scored") return Mode::Scored;
  if (s == "timed") return Mode::Timed;
  unknown_variant(s, "one of `plain`, `scored`, `timed`");
}

// Returns a reference into obj, valid only while obj lives. json::missing_field has to leave by an
// exception, because the line after it dereferences the iterator.
const Json& required(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) json::missing_field(name);
  return *it;
}

}  // namespace

Result<std::string> encode_request(const Request& request) {
  OrderedJson j;
  if (const auto* load = std::get_if<LoadRequest>(&request)) {
    // A file path can hold arbitrary bytes, but a JSON string must be valid UTF-8, so this is
    // checked before anything is built.
    if (!utf8::valid(load->location.path)) return err("path contains invalid UTF-8 characters");
    j["op"] = "load";
    j["protocol"] = load->protocol;
    j["model"] = load->model;
    OrderedJson loc;
    loc[load->location.kind == ModelLocation::Kind::Whisper ? "Whisper" : "Parakeet"] = load->location.path;
    j["location"] = std::move(loc);
  } else if (std::holds_alternative<WarmUpRequest>(request)) {
    j["op"] = "warm_up";
  } else {
    const auto& t = std::get<TranscribeOp>(request);
    j["op"] = "transcribe";
    j["mode"] = to_string(t.mode);
    j["language"] = t.language;
    j["initial_prompt"] = t.initial_prompt ? OrderedJson(*t.initial_prompt) : OrderedJson(nullptr);
  }
  return json::dump_compact(j);
}

std::string encode_response(const Response& r) {
  OrderedJson j;
  // All four members are written every time, with null for an absent one; a successful warm-up or
  // load therefore sends four nulls.
  j["error"] = r.error ? OrderedJson(*r.error) : OrderedJson(nullptr);
  j["text"] = r.text ? OrderedJson(*r.text) : OrderedJson(nullptr);
  j["avg_logprob"] = r.avg_logprob ? OrderedJson(float_json(*r.avg_logprob)) : OrderedJson(nullptr);
  if (r.words) {
    OrderedJson words = OrderedJson::array();
    for (const auto& w : *r.words) {
      OrderedJson o;
      o["text"] = w.text;
      o["start"] = OrderedJson(float_json(w.start));
      words.push_back(std::move(o));
    }
    j["words"] = std::move(words);
  } else {
    j["words"] = nullptr;
  }
  return json::dump_compact(j);
}

// The "op" member selects which other members are required. Members that are not looked up are
// ignored, so an unknown extra name is no error, though a repeated name still is.
Result<Request> decode_request(const std::string& header) {
  return decode_guarded(header, [](const Json& v) -> Result<Request> {
    if (!v.is_object()) json::invalid_type(v, "internally tagged enum Request");
    auto op = json::decode<std::string>(required(v, "op"));
    if (op == "load") {
      LoadRequest l;
      l.protocol = json::decode<std::uint32_t>(required(v, "protocol"));
      l.model = json::decode<std::string>(required(v, "model"));
      l.location = decode_location(required(v, "location"));
      return Request(std::move(l));
    }
    if (op == "warm_up") return Request(WarmUpRequest{});
    if (op == "transcribe") {
      TranscribeOp t;
      t.mode = decode_mode(required(v, "mode"));
      t.language = json::decode<std::string>(required(v, "language"));
      t.initial_prompt = json::field<std::optional<std::string>>(v, "initial_prompt");
      return Request(std::move(t));
    }
    unknown_variant(op, "one of `load`, `warm_up`, `transcribe`");
  });
}

Result<Response> decode_response(const std::string& header) {
  return decode_guarded(header, [](const Json& v) -> Result<Response> {
    if (!v.is_object()) json::invalid_type(v, "struct Response");
    Response r;
    r.error = json::field<std::optional<std::string>>(v, "error");
    r.text = json::field<std::optional<std::string>>(v, "text");
    r.avg_logprob = json::field<std::optional<float>>(v, "avg_logprob");
    auto w = v.find("words");
    // A missing or null "words" leaves the optional empty, meaning the backend cannot time words;
    // an empty array gives an engaged, empty list, meaning that no words were found.
    if (w != v.end() && !w->is_null()) {
      if (!w->is_array()) json::invalid_type(*w, "a sequence");
      std::vector<TimedWord> words;
      for (const auto& e : *w) {
        if (!e.is_object()) json::invalid_type(e, "struct TimedWord");
        words.push_back(TimedWord{json::decode<std::string>(required(e, "text")),
                                  json::decode<float>(required(e, "start"))});
      }
      r.words = std::move(words);
    }
    return r;
  });
}

namespace {

// Built byte by byte, so the result does not depend on the host's byte order: 10 27 00 00 (hex)
// gives 0x2710, or 10000. Each byte is widened before shifting because a plain unsigned char would
// promote to signed int, which a top byte of 0x80 or more would overflow.
std::uint32_t load_u32(const unsigned char* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

void store_u32(unsigned char* b, std::uint32_t v) {
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
  b[2] = static_cast<unsigned char>(v >> 16);
  b[3] = static_cast<unsigned char>(v >> 24);
}

FrameRead fail(std::string e) {
  FrameRead r;
  r.status = FrameRead::Status::Error;
  r.error = std::move(e);
  return r;
}

// Memory grows with the bytes that actually arrive, so a large announced
// length on a short input costs no more than the input itself.
constexpr std::size_t kGrowBytes = 4u << 20;

}  // namespace

FrameRead read_frame(ByteReader& in) {
  static_assert(sizeof(float) == 4);
  unsigned char len[4];
  std::size_t got = 0;
  if (auto r = in.read_exact(len, 4, &got); !r.ok()) {
    // Only here does end of input count as a normal close, which lets the serve loop exit with
    // status 0. The same shortfall further down means a truncated frame and becomes an error.
    if (r.error() == kUnexpectedEof) {
      FrameRead end;
      end.status = FrameRead::Status::End;
      return end;
    }
    return fail(r.error());
  }
  const std::uint32_t h = load_u32(len);
  // Checked before any header memory is reserved; the sample count below gets the same treatment.
  if (h > kMaxHeaderBytes) return fail("frame header too large");
  FrameRead out;
  out.status = FrameRead::Status::Frame;
  std::string& header = out.frame.header;
  while (header.size() < h) {
    std::size_t at = header.size();
    std::size_t step = std::min<std::size_t>(h - at, kGrowBytes);
    header.resize(at + step);
    if (auto r = in.read_exact(header.data() + at, step); !r.ok()) return fail(r.error());
  }
  if (auto r = in.read_exact(len, 4); !r.ok()) return fail(r.error());
  const std::uint32_t n = load_u32(len);
  if (n > kMaxSampleCount) return fail("frame payload too large");
  std::vector<float>& samples = out.frame.samples;
  const std::size_t step_samples = kGrowBytes / sizeof(float);
  // With n = 2500000 the loop reads 1048576, 1048576 and then 402848 samples, growing the vector
  // before each read. On failure the partly filled frame is discarded, since fail returns a fresh
  // result. A count of zero skips the loop and leaves the vector empty.
  while (samples.size() < n) {
    std::size_t at = samples.size();
    std::size_t step = std::min<std::size_t>(n - at, step_samples);
    samples.resize(at + step);
    if (auto r = in.read_exact(samples.data() + at, step * sizeof(float)); !r.ok()) return fail(r.error());
  }
  // The samples were read as raw little-endian bytes straight into the floats, so a big-endian
  // host must swap each one in place. The copies through an integer avoid handling swapped bits as
  // a float value.
  if constexpr (std::endian::native == std::endian::big) {
    for (float& f : samples) {
      std::uint32_t u;
      std::memcpy(&u, &f, 4);
      u = __builtin_bswap32(u);
      std::memcpy(&f, &u, 4);
    }
  }
  return out;
}

Result<void> write_frame(ByteWriter& out, const std::string& header, const float* samples, std::size_t count) {
  // This only ensures that the length fits its 32-bit field; the tighter limits on header and
  // samples are applied by read_frame at the receiving end.
  if (header.size() > UINT32_MAX) return err("frame header does not fit in 32 bits");
  unsigned char len[4];
  store_u32(len, static_cast<std::uint32_t>(header.size()));
  QUOR_TRY(out.write_all(len, 4));
  QUOR_TRY(out.write_all(header.data(), header.size()));
  if (count > UINT32_MAX) return err("frame payload does not fit in 32 bits");
  store_u32(len, static_cast<std::uint32_t>(count));
  QUOR_TRY(out.write_all(len, 4));
  // samples may be null when count is zero, as in the replies sent by serve, so the pointer is not
  // touched then.
  if (count > 0) {
    if constexpr (std::endian::native == std::endian::little) {
      QUOR_TRY(out.write_all(samples, count * sizeof(float)));
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t u;
        std::memcpy(&u, samples + i, 4);
        store_u32(len, u);
        QUOR_TRY(out.write_all(len, 4));
      }
    }
  }
  // A short frame may still sit entirely in the writer's buffer. Without this flush the peer would
  // keep waiting for it while this side waits for the peer's next frame.
  return out.flush();
}

}  // namespace quor::speech_engine
