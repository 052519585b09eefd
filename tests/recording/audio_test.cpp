/*
 * Checks the audio recorder's helpers: the energy gate on 16-bit PCM chunks, the WAV wrapper,
 * chunk file names and bucket addresses, the ffmpeg and aws argument lists, and picking a
 * microphone from ffmpeg's dshow listing. chunkOf fills a whole chunk with two alternating sample
 * values, so every expected energy can be worked out by hand, and u32 reads header fields back for
 * comparison.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "recording/audio.h"

using namespace recording;

namespace {

// A chunk of 80000 equal-magnitude samples, alternating in sign.
std::string chunkOf(int16_t a, int16_t b) {
  // kChunkBytes / 2 samples of two bytes each, copied in host byte order.
  std::string pcm(kChunkBytes, '\0');
  for (size_t i = 0; i < kChunkBytes / 2; ++i) {
    int16_t s = (i % 2) ? b : a;
    std::memcpy(&pcm[2 * i], &s, 2);
  }
  return pcm;
}

// Reads four bytes starting at at as a little-endian unsigned number: the loop starts at the
// highest offset, so s[at+3] ends up most significant.
uint32_t u32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

TEST(ChunkEnergy, GateAtTwoThousand) {
  struct Case {
    int16_t a, b;
    int64_t energy;
    bool voiced;
  };
  // Expected energies are the mean of the squared samples: for 20 and -60, (400 + 3600) / 2 =
  // 2000. The values 45 and 44 give 2025 and 1936, one on each side of the gate.
  const Case cases[] = {
      {0, 0, 0, false},
      {45, -45, 2025, true},
      {44, -44, 1936, false},
      {20, -60, 2000, true},  // exactly at the threshold
      {-32768, -32768, 1073741824, true},
  };
  for (const auto& c : cases) {
    int64_t e = chunkEnergy(chunkOf(c.a, c.b));
    EXPECT_EQ(e, c.energy) << c.a;
    EXPECT_EQ(isVoiced(e), c.voiced) << c.a;
  }
}

TEST(BuildWAV, HeaderOfAChunk) {
  std::string pcm = chunkOf(100, -100);
  std::string wav = buildWAV(pcm);
  // 44 header bytes plus the 160000 PCM bytes.
  ASSERT_EQ(wav.size(), 160044u);
  const unsigned char header[44] = {'R', 'I', 'F', 'F', 0x24, 0x71, 0x02, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't',
                                    ' ', 16,  0,   0,   0,   1,    0,    1,    0,    0x80, 0x3E, 0, 0, 0x00, 0x7D,
                                    0,   0,   2,   0,   16,  0,    'd',  'a',  't',  'a',  0x00, 0x71, 0x02, 0x00};
  EXPECT_EQ(std::memcmp(wav.data(), header, 44), 0);
  // The RIFF size field is the file size less 8; the data size field is the PCM length.
  EXPECT_EQ(u32(wav, 4), 160036u);
  EXPECT_EQ(u32(wav, 40), 160000u);
  EXPECT_EQ(wav.substr(44), pcm);
  // Whatever it is given, the header states 16 kHz mono 16-bit.
  std::string odd = buildWAV("abc");
  // Three bytes give 47 in all and a RIFF size of 47 - 8 = 39; offset 24 holds the sample rate.
  EXPECT_EQ(odd.size(), 47u);
  EXPECT_EQ(u32(odd, 4), 39u);
  EXPECT_EQ(u32(odd, 24), 16000u);
  EXPECT_EQ(odd.substr(44), "abc");
}

TEST(ChunkNames, PaddedToFourDigitsAndObjectKey) {
  EXPECT_EQ(chunkFileName(1), "0001.wav");
  EXPECT_EQ(chunkFileName(42), "0042.wav");
  // Numbers past four digits are not cut.
  EXPECT_EQ(chunkFileName(12345), "12345.wav");
  EXPECT_EQ(s3ObjectAddress("morva-artefacts", "pc7", "s-2025-03-14-0930-meeting", chunkFileName(7)),
            "s3://morva-artefacts/pc7/s-2025-03-14-0930-meeting/0007.wav");
  // "-" as the source makes aws read the object body from standard input.
  EXPECT_EQ(s3UploadArgs("s3://b/k", "eu-west-1", "audio/wav"),
            (std::vector<std::string>{"aws", "s3", "cp", "-", "s3://b/k", "--region", "eu-west-1", "--content-type",
                                      "audio/wav"}));
}

TEST(AudioToolArgs, CaptureCommandLines) {
  // Both capture lines resample to 16 kHz mono and write raw 16-bit little-endian samples to
  // standard output.
  EXPECT_EQ(pulseCaptureArgs(),
            (std::vector<std::string>{"ffmpeg", "-f", "pulse", "-i", "default", "-hide_banner", "-loglevel", "warning",
                                      "-ar", "16000", "-ac", "1", "-f", "s16le", "-"}));
  EXPECT_EQ(dshowCaptureArgs("Microphone (Realtek Audio)"),
            (std::vector<std::string>{"ffmpeg", "-f", "dshow", "-i", "audio=Microphone (Realtek Audio)", "-hide_banner",
                                      "-loglevel", "warning", "-ar", "16000", "-ac", "1", "-f", "s16le", "-"}));
  EXPECT_EQ(dshowListArgs(), (std::vector<std::string>{"ffmpeg", "-hide_banner", "-f", "dshow", "-list_devices",
                                                       "true", "-i", "dummy"}));
}

TEST(DshowDetection, FirstAudioDeviceOrError) {
  const std::string listing =
      "[dshow @ 000001] \"Integrated Camera\" (video)\n"
      "[dshow @ 000001]   Alternative name \"@device_pnp_cam\"\n"
      "[dshow @ 000001] \"Microphone Array (Realtek(R) Audio)\" (audio)\n"
      "[dshow @ 000001] \"Headset Mic\" (audio)\n"
      "dummy: Immediate exit requested\n";
  // The first device marked (audio) wins; video devices and alternative-name lines are skipped.
  auto name = parseDshowAudioName(listing);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "Microphone Array (Realtek(R) Audio)");

  auto none = parseDshowAudioName("[dshow @ 000001] \"Integrated Camera\" (video)\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no audio device found in ffmpeg -list_devices output");
}
