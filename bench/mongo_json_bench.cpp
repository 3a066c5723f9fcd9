// The relaxed Extended JSON writer on 100,000 mixed MongoDB documents,
// beside libbson's bson_as_relaxed_extended_json on the same documents in
// the same run; and the typed-value reader (relaxed reader and conversion
// to BSON) beside libbson's bson_new_from_json on the same texts.
//
// The anchors are RelaxedWriterLibbson and ReaderLibbson. Documents per
// second are a counter; bytes per second count the BSON documents for the
// writers and the JSON texts for the readers. Every writer gets a fresh
// string for each document, as libbson makes one, and every reader builds
// each document whole and frees it.
#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <random>
#include <string>
#include <vector>

#include "engines/mongo/bson_json.h"
#include "engines/mongo/shell.h"

namespace {

constexpr std::size_t kDocs = 100'000;

// Documents of the shapes a collection browser sees: an ObjectId, short and
// longer strings (some with escapes and non-ASCII), 32- and 64-bit
// integers (some past 2^53), doubles, booleans, nulls, dates, a nested
// address, an array of tags and of scores, and now and then a binary, a
// decimal, a regular expression and a timestamp.
std::vector<std::vector<std::uint8_t>> make_documents() {
  std::mt19937_64 rng(20240301);
  std::uniform_int_distribution<int> pick(0, 99);
  const char* names[] = {"Ada Lovelace", "Grace Hopper", "Jürgen Müller", "Zoë \"Z\" Ng",
                         "李小龙",       "O'Brien\tTab", "Émile Zola",    "plain"};
  const char* tags[] = {"new", "vip", "eu", "late", "gift", "b2b"};
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(kDocs);
  for (std::size_t i = 0; i < kDocs; ++i) {
    bson_t doc = BSON_INITIALIZER;
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(&doc, "_id", &oid);
    BSON_APPEND_UTF8(&doc, "name", names[rng() % 8]);
    BSON_APPEND_UTF8(&doc, "email",
                     ("user" + std::to_string(rng() % 100000) + "@example.com").c_str());
    BSON_APPEND_INT32(&doc, "age", static_cast<std::int32_t>(18 + rng() % 70));
    BSON_APPEND_INT64(&doc, "visits", static_cast<std::int64_t>(rng() % 1000000));
    BSON_APPEND_INT64(&doc, "big",
                      pick(rng) < 20 ? static_cast<std::int64_t>(rng() >> 1)
                                     : static_cast<std::int64_t>(rng() % 100000));
    BSON_APPEND_DOUBLE(&doc, "balance", static_cast<double>(rng() % 10000000) / 100.0);
    BSON_APPEND_DOUBLE(&doc, "ratio", 1.0 / static_cast<double>(1 + rng() % 97));
    BSON_APPEND_BOOL(&doc, "active", rng() % 2 == 0);
    if (pick(rng) < 30) BSON_APPEND_NULL(&doc, "deleted");
    BSON_APPEND_DATE_TIME(
        &doc, "created",
        1'600'000'000'000LL + static_cast<std::int64_t>(rng() % 200'000'000'000ULL));
    bson_t child;
    BSON_APPEND_DOCUMENT_BEGIN(&doc, "address", &child);
    BSON_APPEND_UTF8(&child, "street", "Hauptstraße 5, Hinterhaus");
    BSON_APPEND_UTF8(&child, "city", "Zürich");
    BSON_APPEND_INT32(&child, "zip", static_cast<std::int32_t>(8000 + rng() % 999));
    bson_append_document_end(&doc, &child);
    BSON_APPEND_ARRAY_BEGIN(&doc, "tags", &child);
    const int ntags = static_cast<int>(rng() % 4);
    for (int t = 0; t < ntags; ++t) {
      const std::string key = std::to_string(t);
      BSON_APPEND_UTF8(&child, key.c_str(), tags[rng() % 6]);
    }
    bson_append_array_end(&doc, &child);
    BSON_APPEND_ARRAY_BEGIN(&doc, "scores", &child);
    for (int t = 0; t < 5; ++t) {
      const std::string key = std::to_string(t);
      BSON_APPEND_INT32(&child, key.c_str(), static_cast<std::int32_t>(rng() % 100));
    }
    bson_append_array_end(&doc, &child);
    const int extra = pick(rng);
    if (extra < 10) {
      std::uint8_t bytes[16];
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      BSON_APPEND_BINARY(&doc, "token", BSON_SUBTYPE_UUID, bytes, sizeof bytes);
    } else if (extra < 20) {
      bson_decimal128_t d;
      bson_decimal128_from_string(std::to_string(rng() % 100000).append(".25").c_str(), &d);
      BSON_APPEND_DECIMAL128(&doc, "price", &d);
    } else if (extra < 25) {
      BSON_APPEND_REGEX(&doc, "pattern", "^ab+c$", "i");
    } else if (extra < 30) {
      BSON_APPEND_TIMESTAMP(&doc, "ts", static_cast<std::uint32_t>(rng()), 1);
    }
    const std::uint8_t* data = bson_get_data(&doc);
    out.emplace_back(data, data + doc.len);
    bson_destroy(&doc);
  }
  return out;
}

const std::vector<std::vector<std::uint8_t>>& documents() {
  static const auto docs = make_documents();
  return docs;
}

std::int64_t bson_bytes() {
  std::int64_t n = 0;
  for (const auto& d : documents()) n += static_cast<std::int64_t>(d.size());
  return n;
}

// Our relaxed text of every document: what both readers read.
const std::vector<std::string>& texts() {
  static const auto all = [] {
    std::vector<std::string> out;
    out.reserve(kDocs);
    for (const auto& d : documents()) {
      bson_t doc;
      bson_init_static(&doc, d.data(), d.size());
      std::string text;
      rz::write_relaxed_json(doc, text);
      out.push_back(std::move(text));
    }
    return out;
  }();
  return all;
}

std::int64_t text_bytes() {
  std::int64_t n = 0;
  for (const auto& t : texts()) n += static_cast<std::int64_t>(t.size());
  return n;
}

void report(benchmark::State& state, std::int64_t bytes) {
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(kDocs), benchmark::Counter::kIsIterationInvariantRate);
}

void RelaxedWriterLibbson(benchmark::State& state) {
  const auto& docs = documents();
  for (auto _ : state) {
    for (const auto& d : docs) {
      bson_t doc;
      bson_init_static(&doc, d.data(), d.size());
      std::size_t len = 0;
      char* text = bson_as_relaxed_extended_json(&doc, &len);
      benchmark::DoNotOptimize(text);
      bson_free(text);
    }
  }
  report(state, bson_bytes());
}

void RelaxedWriterOurs(benchmark::State& state) {
  const auto& docs = documents();
  for (auto _ : state) {
    for (const auto& d : docs) {
      bson_t doc;
      bson_init_static(&doc, d.data(), d.size());
      std::string text;
      rz::write_relaxed_json(doc, text);
      benchmark::DoNotOptimize(text);
    }
  }
  report(state, bson_bytes());
}

// The tree, then its text: what a caller pays that builds the JSON value.
void RelaxedTreeOurs(benchmark::State& state) {
  const auto& docs = documents();
  for (auto _ : state) {
    for (const auto& d : docs) {
      bson_t doc;
      bson_init_static(&doc, d.data(), d.size());
      std::string text = rz::to_text(rz::bson_document_to_json(doc));
      benchmark::DoNotOptimize(text);
    }
  }
  report(state, bson_bytes());
}

void ReaderLibbson(benchmark::State& state) {
  const auto& all = texts();
  for (auto _ : state) {
    for (const auto& t : all) {
      bson_error_t error;
      bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(t.data()),
                                       static_cast<ssize_t>(t.size()), &error);
      if (!doc) {
        state.SkipWithError(error.message);
        return;
      }
      bson_destroy(doc);
    }
  }
  report(state, text_bytes());
}

void ReaderOurs(benchmark::State& state) {
  const auto& all = texts();
  for (auto _ : state) {
    for (const auto& t : all) {
      auto doc = rz::parse_relaxed_document(t);
      if (!doc || !doc->is_document()) {
        state.SkipWithError("unread document");
        return;
      }
      benchmark::DoNotOptimize(doc);
    }
  }
  report(state, text_bytes());
}

BENCHMARK(RelaxedWriterLibbson)->Unit(benchmark::kMillisecond);
BENCHMARK(RelaxedWriterOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(RelaxedTreeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(ReaderLibbson)->Unit(benchmark::kMillisecond);
BENCHMARK(ReaderOurs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
