// Span handles, contexts and the tracer front end.

#include <utf8proc.h>

#include <random>
#include <thread>

#include "telemetry/sdk.hpp"

namespace quorlane::telemetry {
namespace {

// Collectors refuse a whole request over one string that is not UTF-8, and attribute values
// such as pane captures carry raw terminal bytes: replace bad sequences with U+FFFD.
std::string validUtf8(std::string_view text) {
  // A string whose bytes are all below 0x80 is already valid UTF-8, so it is copied without
  // decoding.
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(text);
  std::string out;
  out.reserve(text.size());
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    // utf8proc_iterate returns the byte length of one well-formed character, or a value of zero or
    // less for a bad one. Each failing byte becomes its own U+FFFD and only that byte is skipped.
    // For example, E2 82 followed by 'A' gives two replacement characters and then 'A'. The output
    // can grow past the reserved size, because one input byte can become three.
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      ++p;
      --left;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    p += n;
    left -= n;
  }
  return out;
}

// Cuts at the limit without splitting a UTF-8 sequence.
std::string limited(std::string_view text, std::size_t limit) {
  std::string out = validUtf8(text);
  // A limit of 0 means no limit, matching SpanLimits::value_length. The length is measured after
  // cleaning, so each U+FFFD counts as three bytes.
  if (limit == 0 || out.size() <= limit) return out;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

AttributeValue limitedValue(AttributeValue value, std::size_t limit) {
  // Only string values and string lists are cut; bool and integer values pass through unchanged.
  if (auto* text = std::get_if<std::string>(&value)) return limited(*text, limit);
  if (auto* list = std::get_if<std::vector<std::string>>(&value)) {
    for (auto& item : *list) item = limited(item, limit);
  }
  return value;
}

// Sets or replaces key; a new key beyond the count limit is dropped and counted.
void putAttribute(Attributes& attributes, std::uint32_t& dropped, std::size_t count_limit,
                  std::size_t length_limit, std::string_view key, AttributeValue value) {
  // Linear search keeps insertion order. Replacing an existing key does not count against the
  // limit, even when the list is full.
  for (auto& [k, v] : attributes) {
    if (k == key) {
      v = limitedValue(std::move(value), length_limit);
      return;
    }
  }
  // A count limit of 0 drops every new key, and each drop is counted.
  if (attributes.size() >= count_limit) {
    ++dropped;
    return;
  }
  attributes.emplace_back(validUtf8(key), limitedValue(std::move(value), length_limit));
}

std::mt19937_64& idSource() {
  // One generator per thread, seeded once from random_device and the thread id hash, so id
  // generation takes no lock.
  thread_local std::mt19937_64 source = [] {
    std::random_device device;
    std::seed_seq seed{
        device(), device(), device(), device(),
        static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
    return std::mt19937_64(seed);
  }();
  return source;
}

template <std::size_t N>
std::array<std::uint8_t, N> randomId() {
  std::array<std::uint8_t, N> id{};
  bool zero = true;
  // An all-zero id would fail SpanContext::IsValid, so the draw repeats until some byte is
  // non-zero. Each 64-bit word fills eight bytes, lowest byte first: two words for a trace id, one
  // for a span id.
  while (zero) {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t word = idSource()();
      for (std::size_t k = 0; k < 8 && i + k < N; ++k)
        id[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    for (auto b : id) zero = zero && b == 0;
  }
  return id;
}

template <std::size_t N>
bool allZero(const std::array<std::uint8_t, N>& id) {
  for (auto b : id) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

// Export timestamps use the wall clock, while deadlines use the steady Clock.
std::uint64_t NowUnixNano() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

bool SpanContext::IsValid() const {
  // A context is valid only when both ids are non-zero; the default SpanContext is therefore
  // invalid.
  return !allZero(trace_id) && !allZero(span_id);
}

// --- SpanState --------------------------------------------------------------------------

SpanState::SpanState(std::shared_ptr<Provider> owner, SpanData initial, bool is_recording)
    : provider(std::move(owner)),
      recording(is_recording),
      context(initial.context),
      data(std::move(initial)) {}

// Ending in the destructor means a span whose last handle is dropped is still exported.
SpanState::~SpanState() {
  End();
}

void SpanState::End() {
  // A non-recording state has a null provider, so it must return before OnEnd is reached.
  if (!recording) return;
  SpanData finished;
  {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    data.end_unix_nano = NowUnixNano();
    // The data is moved out under the lock, and the ended flag makes any later End return early.
    // OnEnd runs after the lock is released, so processor work never holds the span's mutex.
    finished = std::move(data);
  }
  provider->OnEnd(std::move(finished));
}

// --- Span -------------------------------------------------------------------------------

bool Span::IsRecording() const {
  if (!m_state || !m_state->recording) return false;
  // The lock is needed because another thread holding a copy of the handle may be ending the span.
  std::lock_guard lock(m_state->mu);
  return !m_state->ended;
}

SpanContext Span::GetSpanContext() const {
  return m_state ? m_state->context : SpanContext{};
}

namespace {
template <typename Fn>
void edit(const std::shared_ptr<SpanState>& state, Fn&& fn) {
  // Every mutation passes through this gate: it ignores empty, non-recording and ended spans. The
  // provider is non-null here because recording is true.
  if (!state || !state->recording) return;
  std::lock_guard lock(state->mu);
  if (state->ended) return;
  fn(state->data, state->provider->limits());
}
}  // namespace

void Span::SetAttribute(std::string_view key, std::string_view value) {
  edit(m_state, [&](SpanData& d, const SpanLimits& l) {
    putAttribute(d.attributes, d.dropped_attributes, l.attribute_count, l.value_length, key,
                 std::string(value));
  });
}

void Span::SetAttribute(std::string_view key, bool value) {
  edit(m_state, [&](SpanData& d, const SpanLimits& l) {
    putAttribute(d.attributes, d.dropped_attributes, l.attribute_count, l.value_length, key, value);
  });
}

void Span::setInt(std::string_view key, std::int64_t value) {
  edit(m_state, [&](SpanData& d, const SpanLimits& l) {
    putAttribute(d.attributes, d.dropped_attributes, l.attribute_count, l.value_length, key, value);
  });
}

void Span::SetAttribute(std::string_view key, std::vector<std::string> value) {
  edit(m_state, [&](SpanData& d, const SpanLimits& l) {
    putAttribute(d.attributes, d.dropped_attributes, l.attribute_count, l.value_length, key,
                 std::move(value));
  });
}

void Span::AddEvent(std::string_view name, Attributes attributes) {
  edit(m_state, [&](SpanData& d, const SpanLimits& l) {
    if (d.events.size() >= l.event_count) {
      ++d.dropped_events;
      return;
    }
    SpanEvent event;
    event.time_unix_nano = NowUnixNano();
    event.name = validUtf8(name);
    for (auto& [key, value] : attributes) {
      putAttribute(event.attributes, event.dropped_attributes, l.event_attribute_count,
                   l.value_length, key, std::move(value));
    }
    d.events.push_back(std::move(event));
  });
}

void Span::RecordError(std::string_view message) {
  // Checking here first avoids building the attribute list for a span that would ignore it.
  if (!m_state || !m_state->recording) return;
  AddEvent("exception", {{"exception.message", std::string(message)}});
}

void Span::SetStatus(StatusCode code, std::string_view description) {
  edit(m_state, [&](SpanData& d, const SpanLimits&) {
    // Once the status is Ok it stays Ok, and Unset never overwrites anything. A later Error
    // replaces an earlier Error together with its message.
    if (d.status == StatusCode::kOk || code == StatusCode::kUnset) return;
    d.status = code;
    d.status_message = code == StatusCode::kError ? validUtf8(description) : std::string();
  });
}

void Span::End() {
  if (m_state) m_state->End();
}

// --- Context ----------------------------------------------------------------------------

Context Context::WithSpan(Span span) {
  Context context;
  context.m_span = std::move(span);
  return context;
}

Context Context::WithRemote(const SpanContext& remote) {
  Context context;
  // The remote flag makes a child span record parent_remote.
  context.m_remote = remote;
  context.m_remote.remote = true;
  return context;
}

SpanContext Context::GetSpanContext() const {
  // A live span takes precedence over a remote context; an empty Context yields the default,
  // invalid context.
  if (m_span) return m_span.GetSpanContext();
  return m_remote;
}

// --- Tracer and provider ----------------------------------------------------------------

Span SpanTracer::StartSpan(std::string_view name, const Context& parent, SpanKind kind,
                           Attributes attributes) const {
  // A tracer taken before any provider was installed stays bound to none and only hands out empty
  // spans.
  if (!m_provider) return Span();
  return m_provider->StartSpan(name, parent, kind, std::move(attributes));
}

Span Provider::StartSpan(std::string_view name, const Context& parent, SpanKind kind,
                         Attributes attributes) {
  const SpanContext parent_context = parent.GetSpanContext();
  const bool has_parent = parent_context.IsValid();

  SpanData data;
  // A child joins its parent's trace, while a root draws a new trace id; the span id is always
  // new.
  data.context.trace_id = has_parent ? parent_context.trace_id : randomId<16>();
  data.context.span_id = randomId<8>();
  // After shutdown nothing is sampled. The sampler receives the parent context even when it is
  // invalid, which marks the span as a root.
  const bool sampled =
      !IsShutDown() && m_sampler.ShouldSample(parent_context, data.context.trace_id);
  data.context.flags = sampled ? 1 : 0;
  if (!sampled) {
    // Not recorded, but the identity still travels so a child process keeps the trace.
    return Span(std::make_shared<SpanState>(nullptr, std::move(data), false));
  }
  // Parent ids, name, kind, start time and attributes are filled only on the sampled path.
  if (has_parent) {
    data.parent_span_id = parent_context.span_id;
    data.parent_remote = parent_context.remote;
  }
  data.name = validUtf8(name);
  data.kind = kind;
  data.start_unix_nano = NowUnixNano();
  for (auto& [key, value] : attributes) {
    putAttribute(data.attributes, data.dropped_attributes, m_limits.attribute_count,
                 m_limits.value_length, key, std::move(value));
  }
  // shared_from_this requires the Provider to be owned by a shared_ptr. Each recording span keeps
  // its provider alive until the span ends.
  return Span(std::make_shared<SpanState>(shared_from_this(), std::move(data), true));
}

}  // namespace quorlane::telemetry
