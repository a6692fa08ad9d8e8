// ctest-labels: mainroad channel
// The table-driven HDLC encoder (an octet stuffed per look-up, the frame's
// octets taken a span at a time) puts exactly the line of the step-by-step
// encoder of its rules: the same octets in every block, the same short
// block where the source runs dry, and its source asked for the next frame
// in the same block, which is where a channel lets its last transmit packet
// go and confirms it. Random frames (ones-heavy data, empty frames), frames
// that are not ready yet, resets in mid-frame, fill octets of every kind,
// and blocks of every size from 1 to 170 octets and of changing size.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "morvane/bchannel/datahdl.h"
#include "tests/bchannel/hdlc_reference.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

// A frame and the block number from which it may be sent.
struct Scheduled {
  Bytes data;
  size_t readyAt;
};

// Hands out the scheduled frames when their block has come; notes every
// time it is asked for a frame, with the block and the answer. With
// `maxSpan` it gives the frame's octets in spans of 1 to maxSpan octets
// (0: one octet per NextOctet, the only way the reference takes them).
class ScriptSource : public HdlcFrameSource {
 public:
  ScriptSource(const std::vector<Scheduled>& frames, size_t maxSpan, uint32_t seed)
      : frames_(frames), maxSpan_(maxSpan), rng_(seed) {}

  bool BeginFrame() override {
    const bool ready = next_ < frames_.size() && frames_[next_].readyAt <= block;
    asked.push_back({block, ready});
    if (!ready) return false;
    current_ = frames_[next_++].data;
    position_ = 0;
    return true;
  }
  bool NextOctet(uint8_t* octet) override {
    if (position_ >= current_.size()) return false;
    *octet = current_[position_++];
    return true;
  }
  size_t NextOctets(const uint8_t** octets) override {
    if (maxSpan_ == 0) return HdlcFrameSource::NextOctets(octets);
    const size_t n = std::min(current_.size() - position_, 1 + size_t(rng_() % maxSpan_));
    *octets = current_.data() + position_;
    position_ += n;
    return n;
  }
  // A reset of the line drops the frame being sent.
  void Abort() { position_ = current_.size(); }

  size_t block = 0;
  std::vector<std::pair<size_t, bool>> asked;

 private:
  const std::vector<Scheduled>& frames_;
  size_t maxSpan_;
  std::mt19937 rng_;
  size_t next_ = 0;
  Bytes current_;
  size_t position_ = 0;
};

std::vector<Scheduled> RandomFrames(uint32_t seed, size_t count) {
  std::mt19937 rng(seed);
  std::vector<Scheduled> frames;
  size_t readyAt = 0;
  for (size_t i = 0; i < count; ++i) {
    Bytes data(rng() % 4 == 0 ? rng() % 3 : rng() % 300);
    const unsigned kind = rng() % 3;
    for (uint8_t& b : data) b = kind == 0 ? 0xFF : kind == 1 ? uint8_t(rng() | rng()) : uint8_t(rng());
    readyAt += rng() % 3 == 0 ? rng() % 12 : 0;  // some frames wait, others queue up
    frames.push_back({std::move(data), readyAt});
  }
  return frames;
}

struct Config {
  uint8_t fill;
  uint16_t fillCount;
};

// Runs both encoders over the same schedule of block sizes (and resets)
// and compares block by block. With `skipped` the encoder's block is taken
// as a run of one octet wherever SkipFillRun offers it (counted there).
// Wherever the encoder says it awaits a frame, its block begins by asking
// for one and ends there when there is none.
// Returns the resets that fell inside a frame.
int Compare(const std::vector<Scheduled>& frames, const Config& config, const std::vector<uint16_t>& sizes,
            const std::vector<bool>& resets, size_t maxSpan, const std::string& what, size_t* skipped = nullptr) {
  int inFrame = 0;
  testing_hdlc::StepEncoder reference(config.fill, config.fillCount);
  HdlcEncoder encoder(config.fill, config.fillCount);
  ScriptSource referenceSource(frames, 0, 1);
  ScriptSource source(frames, maxSpan, 2);
  Bytes expected(512), got(512);
  for (size_t block = 0; block < sizes.size(); ++block) {
    referenceSource.block = source.block = block;
    if (resets[block]) {
      const uint16_t state = encoder.FrameState();
      if (state >= 2) ++inFrame;
      reference.Reset();
      encoder.Reset();
      referenceSource.Abort();
      source.Abort();
    }
    const uint16_t want = reference.Encode(expected.data(), sizes[block], referenceSource);
    const bool awaits = encoder.AwaitsFrame() && sizes[block] != 0;
    const size_t asked = source.asked.size();
    uint16_t n;
    if (uint8_t run; skipped && encoder.SkipFillRun(sizes[block], &run)) {
      ++*skipped;
      n = sizes[block];
      std::fill_n(got.begin(), n, run);
    } else {
      n = encoder.Encode(got.data(), sizes[block], source);
    }
    if (awaits) {
      EXPECT_TRUE(source.asked.size() > asked && (source.asked[asked].second || n == 0))
          << what << ", block " << block << ": awaited a frame";
    }
    EXPECT_EQ(n, want) << what << ", block " << block;
    if (n != want || !std::equal(expected.begin(), expected.begin() + n, got.begin())) {
      ADD_FAILURE() << what << ", block " << block << " differs";
      return inFrame;
    }
  }
  EXPECT_EQ(source.asked, referenceSource.asked) << what;
  // The schedule sent every frame.
  EXPECT_EQ(std::count_if(source.asked.begin(), source.asked.end(), [](auto& a) { return a.second; }),
            std::ptrdiff_t(frames.size()))
      << what;
  return inFrame;
}

constexpr Config kConfigs[] = {{0x7E, 1}, {0x7E, 8}, {0xFF, 3}, {0x0F, 2}, {0xA5, 0}};

TEST(HdlcEncoderTest, EveryFixedBlockSizeGivesTheLineOfTheStepRules) {
  const std::vector<Scheduled> frames = RandomFrames(11, 24);
  size_t total = HdlcEncoder::kLeadFill;
  for (const Scheduled& f : frames) total += f.data.size() * 10 / 8 + 8 * 4;
  for (const Config& config : kConfigs) {
    for (uint16_t size = 1; size <= 170; ++size) {
      // Long enough for every frame to be sent, whatever waits between them.
      const size_t blocks = total / size + frames.back().readyAt + 16;
      Compare(frames, config, std::vector<uint16_t>(blocks, size), std::vector<bool>(blocks, false),
              size % 7 == 0 ? 0 : 1 + size % 40,
              "fill " + std::to_string(config.fill) + "/" + std::to_string(config.fillCount) + ", blocks of " +
                  std::to_string(size));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(HdlcEncoderTest, ChangingBlockSizesAndResetsInMidFrameGiveTheLineOfTheStepRules) {
  int inFrame = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    const std::vector<Scheduled> frames = RandomFrames(seed * 7, 30);
    std::vector<uint16_t> sizes;
    std::vector<bool> resets;
    for (size_t block = 0; block < 1500; ++block) {
      sizes.push_back(uint16_t(rng() % 5 == 0 ? rng() % 4 : 1 + rng() % 200));
      resets.push_back(rng() % 25 == 0);
    }
    const Config& config = kConfigs[seed % std::size(kConfigs)];
    inFrame += Compare(frames, config, sizes, resets, seed % 4 == 0 ? 0 : 1 + seed * 13 % 300,
                       "seed " + std::to_string(seed));
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(inFrame, 100);  // the resets did cut frames
}

// A line that takes the blocks of settled fill as runs of one octet without
// encoding them (the lead fill, and the fill after a frame where it settles
// in its new bit phase and lasts a whole block) is the same line, with its
// frames asked for at the same points.
TEST(HdlcEncoderTest, TakingRunsOfSettledFillAsSentGivesTheLineOfTheStepRules) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const std::vector<Scheduled> frames = RandomFrames(seed * 5, 20);
    std::vector<uint16_t> sizes;
    std::vector<bool> resets;
    const uint16_t fixed = uint16_t(1 + seed * 7 % 128);
    for (size_t block = 0; block < 2000; ++block) {
      sizes.push_back(seed % 2 ? fixed : uint16_t(rng() % 9 == 0 ? rng() % 3 : 1 + rng() % 100));
      resets.push_back(rng() % 200 == 0);
    }
    size_t skipped = 0;
    Compare(frames, kConfigs[seed % std::size(kConfigs)], sizes, resets, 1 + seed % 50,
            "seed " + std::to_string(seed), &skipped);
    if (::testing::Test::HasFailure()) return;
    EXPECT_GT(skipped, 0u) << "seed " << seed;
  }
}

}  // namespace
}  // namespace morvane
