// What verifying a commit costs, per commit, on the recorded commits: decoding
// alone (the service's path without verification), decoding with the tree
// checks, decoding with the full checks (keys already at hand), and beside them
// the floors: one signature verification on each curve, and SHA-256 per byte.
//   build/release/bin/verify_bench [--capture FILE --dids FILE] [--benchmark_filter=...]
// Without --capture: verify-bulk.bin with verify-bulk.dids.json.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture_file.hpp"
#include "driftwire/core/decode.hpp"
#include "driftwire/verify/frame_verifier.hpp"
#include "test_keys.hpp"
#include "verify_captures.hpp"

namespace driftwire::verify {
namespace {

using Keys = std::map<std::string, PublicKey, std::less<>>;

std::string g_capture = "verify-bulk.bin";
std::string g_dids = "verify-bulk.dids.json";

struct Commits {
  tools::CaptureFile file;
  std::vector<Bytes> frames;  // the #commit and #sync frames
  Keys keys;
};

const Commits& commits() {
  static const Commits c = [] {
    Commits out;
    auto file = tools::load_capture(test::capture_path(g_capture));
    if (!file) {
      std::fprintf(stderr, "verify_bench: %s\n", file.error().c_str());
      std::exit(1);
    }
    out.file = std::move(*file);
    CborDocument header;
    CborDocument body;
    for (const CaptureMessage& m : out.file.messages) {
      const auto d = decode_message(m.bytes, header, body);
      if (d && (d->frame_type == FrameType::kCommit || d->frame_type == FrameType::kSync))
        out.frames.push_back(m.bytes);
    }
    out.keys = test::signing_keys(g_dids);
    return out;
  }();
  return c;
}

enum class Path { kDecode, kTree, kFull };

// Each commit as the service would take it: decoded once, verified (or not),
// its events made with the archive verification indexed.
void BM_Commit(benchmark::State& state, Path path) {
  const Commits& c = commits();
  CborDocument header;
  CborDocument body;
  FrameVerifier verifier;
  std::size_t events = 0;
  for (auto _ : state) {
    for (Bytes frame : c.frames) {
      const auto d = decode_message(frame, header, body);
      const BlockMap* archive = nullptr;
      if (path != Path::kDecode) {
        const FrameType type = d->frame_type;
        const PublicKey* key = nullptr;
        if (path == Path::kFull) {
          const auto found = c.keys.find(signing_did(type, *d->body));
          key = found != c.keys.end() ? &found->second : nullptr;
        }
        const VerifyResult r = verifier.verify(
            type, *d->body, path == Path::kFull ? VerifyMode::kFull : VerifyMode::kTree, key);
        if (r != VerifyResult::kOk) state.SkipWithError("a recorded commit did not verify");
        archive = verifier.archive();
      }
      const auto frame_events = translate_message(*d, 0, archive);
      events += frame_events->events.size();
    }
  }
  benchmark::DoNotOptimize(events);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.frames.size()));
  state.counters["us/commit"] = benchmark::Counter(
      static_cast<double>(state.iterations() * c.frames.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

// One signature check, the key parsed already: the floor of full mode.
void BM_Signature(benchmark::State& state, Curve curve) {
  Sha256Digest digest;
  digest.fill(0x42);
  const Commits& c = commits();
  std::optional<PublicKey> key;
  test::Signature sig{};
  const test::P256KeyPair pair;
  if (curve == Curve::kP256) {
    key = *PublicKey::from_sec1(Curve::kP256, pair.point());
    sig = pair.sign(digest);
  } else {
    // A recorded commit's own signature and digest.
    CborDocument header;
    CborDocument body;
    FrameVerifier verifier;
    const auto d = decode_message(c.frames.front(), header, body);
    const FrameCheck check = verifier.check(d->frame_type, *d->body, VerifyMode::kFull);
    digest = check.unsigned_digest;
    sig = check.signature;
    key = c.keys.find(signing_did(d->frame_type, *d->body))->second;
  }
  for (auto _ : state) benchmark::DoNotOptimize(key->verify(digest, sig));
  if (!key->verify(digest, sig)) state.SkipWithError("the signature does not verify");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// SHA-256 of blocks of a given size: the floor of the block checks.
void BM_Sha256(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) benchmark::DoNotOptimize(sha256(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK_CAPTURE(BM_Commit, decode, Path::kDecode)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Commit, decode_and_tree, Path::kTree)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Commit, decode_and_full, Path::kFull)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Signature, secp256k1, Curve::kSecp256k1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Signature, p256, Curve::kP256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256)->Arg(64)->Arg(300)->Arg(4096);

}  // namespace
}  // namespace driftwire::verify

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--capture" || arg == "--dids") && i + 1 < argc) {
      (arg == "--capture" ? driftwire::verify::g_capture : driftwire::verify::g_dids) = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
