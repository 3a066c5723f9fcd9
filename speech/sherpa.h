// The part of sherpa-onnx's C interface that the engine uses, opened at run
// time from libsherpa-onnx-c-api.so (which finds its ONNX Runtime beside
// itself). The records mirror the library's own layout at the version that
// scripts/setup pins (1.13.8); only the members this module sets are named,
// the others are kept as members of the right type so the layout holds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace rz::speech::sherpa {

extern "C" {

struct FeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};

// ---- offline recognisers
struct OfflineTransducer {
  const char *encoder, *decoder, *joiner;
};
struct OfflineWhisper {
  const char *encoder, *decoder, *language, *task;
  int32_t tail_paddings, enable_token_timestamps, enable_segment_timestamps;
};
struct OfflineSenseVoice {
  const char *model, *language;
  int32_t use_itn;
};
struct OfflineMoonshine {
  const char *preprocessor, *encoder, *uncached_decoder, *cached_decoder, *merged_decoder;
};
struct OfflineEncDec {
  const char *encoder, *decoder;
};
struct OfflineCanary {
  const char *encoder, *decoder, *src_lang, *tgt_lang;
  int32_t use_pnc;
};
struct OfflineFunAsrNano {
  const char *encoder_adaptor, *llm, *embedding, *tokenizer, *system_prompt, *user_prompt;
  int32_t max_new_tokens;
  float temperature, top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
};
struct OfflineQwen3Asr {
  const char *conv_frontend, *encoder, *decoder, *tokenizer;
  int32_t max_total_len, max_new_tokens;
  float temperature, top_p;
  int32_t seed;
  const char* hotwords;
};
struct OfflineCohere {
  const char *encoder, *decoder, *language;
  int32_t use_punct, use_itn;
};
struct OneModel {
  const char* model;
};

struct OfflineModelConfig {
  OfflineTransducer transducer;
  OneModel paraformer, nemo_ctc;
  OfflineWhisper whisper;
  OneModel tdnn;
  const char* tokens;
  int32_t num_threads;
  int32_t debug;
  const char *provider, *model_type, *modeling_unit, *bpe_vocab, *telespeech_ctc;
  OfflineSenseVoice sense_voice;
  OfflineMoonshine moonshine;
  OfflineEncDec fire_red_asr;
  OneModel dolphin, zipformer_ctc;
  OfflineCanary canary;
  OneModel wenet_ctc, omnilingual, medasr;
  OfflineFunAsrNano funasr_nano;
  OneModel fire_red_asr_ctc;
  OfflineQwen3Asr qwen3_asr;
  OfflineCohere cohere_transcribe;
};
struct LmConfig {
  const char* model;
  float scale;
};
struct HomophoneReplacer {
  const char *dict_dir, *lexicon, *rule_fsts;
};
struct OfflineRecognizerConfig {
  FeatureConfig feat_config;
  OfflineModelConfig model_config;
  LmConfig lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char *rule_fsts, *rule_fars;
  float blank_penalty;
  HomophoneReplacer hr;
};

// ---- the online (streaming) recogniser
struct OnlineModelConfig {
  OfflineTransducer transducer;
  OfflineEncDec paraformer;
  OneModel zipformer2_ctc;
  const char* tokens;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  const char *model_type, *modeling_unit, *bpe_vocab, *tokens_buf;
  int32_t tokens_buf_size;
  OneModel nemo_ctc, t_one_ctc;
};
struct CtcFstDecoder {
  const char* graph;
  int32_t max_active;
};
struct OnlineRecognizerConfig {
  FeatureConfig feat_config;
  OnlineModelConfig model_config;
  const char* decoding_method;
  int32_t max_active_paths;
  int32_t enable_endpoint;
  float rule1_min_trailing_silence, rule2_min_trailing_silence, rule3_min_utterance_length;
  const char* hotwords_file;
  float hotwords_score;
  CtcFstDecoder ctc_fst_decoder_config;
  const char *rule_fsts, *rule_fars;
  float blank_penalty;
  const char* hotwords_buf;
  int32_t hotwords_buf_size;
  HomophoneReplacer hr;
};

// ---- the voice detector
struct VadModel {
  const char* model;
  float threshold, min_silence_duration, min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};
struct VadModelConfig {
  VadModel silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  VadModel ten_vad;
};
struct SpeechSegment {
  int32_t start;
  float* samples;
  int32_t n;
};

struct OfflineRecognizer;
struct OfflineStream;
struct OnlineRecognizer;
struct OnlineStream;
struct Vad;

}  // extern "C"

// The entry points, filled from the library.
struct Api {
  const OfflineRecognizer* (*CreateOfflineRecognizer)(const OfflineRecognizerConfig*);
  void (*DestroyOfflineRecognizer)(const OfflineRecognizer*);
  const OfflineStream* (*CreateOfflineStream)(const OfflineRecognizer*);
  const OfflineStream* (*CreateOfflineStreamWithHotwords)(const OfflineRecognizer*, const char*);
  void (*AcceptWaveformOffline)(const OfflineStream*, int32_t, const float*, int32_t);
  void (*DecodeOfflineStream)(const OfflineRecognizer*, const OfflineStream*);
  const char* (*GetOfflineStreamResultAsJson)(const OfflineStream*);
  void (*DestroyOfflineStreamResultJson)(const char*);
  void (*DestroyOfflineStream)(const OfflineStream*);

  const OnlineRecognizer* (*CreateOnlineRecognizer)(const OnlineRecognizerConfig*);
  void (*DestroyOnlineRecognizer)(const OnlineRecognizer*);
  const OnlineStream* (*CreateOnlineStream)(const OnlineRecognizer*);
  void (*OnlineStreamAcceptWaveform)(const OnlineStream*, int32_t, const float*, int32_t);
  int32_t (*IsOnlineStreamReady)(const OnlineRecognizer*, const OnlineStream*);
  void (*DecodeOnlineStream)(const OnlineRecognizer*, const OnlineStream*);
  const char* (*GetOnlineStreamResultAsJson)(const OnlineRecognizer*, const OnlineStream*);
  void (*DestroyOnlineStreamResultJson)(const char*);
  void (*OnlineStreamInputFinished)(const OnlineStream*);
  void (*DestroyOnlineStream)(const OnlineStream*);

  const Vad* (*CreateVoiceActivityDetector)(const VadModelConfig*, float);
  void (*DestroyVoiceActivityDetector)(const Vad*);
  void (*VoiceActivityDetectorAcceptWaveform)(const Vad*, const float*, int32_t);
  int32_t (*VoiceActivityDetectorEmpty)(const Vad*);
  int32_t (*VoiceActivityDetectorDetected)(const Vad*);
  void (*VoiceActivityDetectorPop)(const Vad*);
  const SpeechSegment* (*VoiceActivityDetectorFront)(const Vad*);
  void (*DestroySpeechSegment)(const SpeechSegment*);
  void (*VoiceActivityDetectorFlush)(const Vad*);
  const char* (*GetVersionStr)();
};

// Where the library is looked for: the folder set here, else the folder of
// the running program. Takes effect only before the first `api()`.
void set_library_folder(std::filesystem::path folder);
inline constexpr const char* kLibraryName = "libsherpa-onnx-c-api.so";

// The entry points, opened once per process; the same fault text every time
// when the library or one of its entry points is missing.
std::expected<const Api*, std::string> api();

// The "text" member of a result in JSON; empty when it has none.
std::string result_text(const char* json);

}  // namespace rz::speech::sherpa
