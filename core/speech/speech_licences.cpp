/*
 * Holds the licence list of the speech models and libraries as JSON text inside the program and
 * hands it out parsed. The text is parsed on the first call and kept for the life of the process,
 * and each caller gets a copy. speech_licenses_answer returns that copy unchanged, so the keys and
 * sentences written here are what the client receives.
 */
#include "core/speech/speech_vocab.h"

namespace rz {

namespace {

// A raw string with the delimiter `list`, so the quotes and brackets inside need no escaping.
// Every entry carries the same seven keys, and `kind` is either "model" or "library". `file` may
// be shared: several entries name Apache-2.0.txt. The version of sherpa-onnx is repeated in the
// entries of the libraries bundled with it, so a change of that library touches all of them.
constexpr const char* kLicences = R"list([
{"name":"FireRedASR2-AED","version":"int8 export 2026-02-26","license":"Apache-2.0","url":"https://github.com/FireRedTeam/FireRedASR","kind":"model","notice":"FireRedASR2-AED by the FireRed team, Apache-2.0. The int8 ONNX export was made by the sherpa-onnx project; Rivazeru hosts that export unchanged.","file":"Apache-2.0.txt"},
{"name":"Parakeet TDT 0.6B v2","version":"int8 export (2025-08)","license":"CC-BY-4.0","url":"https://huggingface.co/nvidia/parakeet-tdt-0.6b-v2","kind":"model","notice":"Parakeet TDT 0.6B v2 by NVIDIA, CC-BY-4.0. The int8 ONNX export was made by the sherpa-onnx project; Rivazeru hosts that export unchanged.","file":"CC-BY-4.0.txt"
},
{"name":"Silero VAD","version":"v5","license":"MIT","url":"https://github.com/snakers4/silero-vad","kind":"model","notice":"Silero VAD by Silero Team, MIT.","file":"MIT-silero-vad.txt"},
{"name":"X-ASR zh-en streaming zipformer (160 ms, punctuation)","version":"int8 export 2026-06-05","license":"Apache-2.0","url":"https://github.com/k2-fsa/sherpa-onnx","kind":"model","notice":"X-ASR zh-en streaming zipformer, Apache-2.0. The int8 ONNX export was made by the sherpa-onnx project.","file":"Apache-2.0.txt"},
{"name":"sherpa-onnx","version":"1.13.8","license":"Apache-2.0","url":"https://github.com/k2-fsa/sherpa-onnx","kind":"library","notice":"sherpa-onnx by the k2-fsa project (Xiaomi Corporation and contributors), Apache-2.0.","file":"Apache-2.0.txt"},
{"name":"ONNX Runtime","version":"1.28.2 (the shared library beside sherpa-onnx 1.13.8)","license":"MIT","url":"https://github.com/microsoft/onnxruntime","kind":"library","notice":"ONNX Runtime by Microsoft Corporation, MIT.","file":"MIT-onnxruntime.txt"},
{"name":"ONNX Runtime third-party components","version":"as listed by ONNX Runtime 1.28.2","license":"MIT, BSD-3-Clause, Apache-2.0, MPL-2.0 and others (each with its text in the file)","url":"https://github.com/microsoft/onnxruntime/blob/main/ThirdPartyNotices.txt","kind":"library","notice":"ONNX Runtime is built with third-party components (among them Eigen, protobuf, abseil, flatbuffers, re2 and safeint); their notices are in onnxruntime-ThirdPartyNotices.txt.","file":"onnxruntime-ThirdPartyNotices.txt"},
{"name":"kaldi-native-fbank, kaldi-decoder, kaldifst","version":"as bundled with sherpa-onnx 1.13.8","license":"Apache-2.0","url":"https://github.com/csukuangfj/kaldi-native-fbank","kind":"library","notice":"kaldi-native-fbank, kaldi-decoder and kaldifst by Fangjun Kuang and contributors, Apache-2.0.","file":"Apache-2.0.txt"},
{"name":"OpenFst","version":"as bundled with sherpa-onnx 1.13.8","license":"Apache-2.0","url":"https://www.openfst.org","kind":"library","notice":"OpenFst by Google and contributors, Apache-2.0.","file":"Apache-2.0.txt"},
{"name":"SentencePiece","version":"as bundled with sherpa-onnx 1.13.8","license":"Apache-2.0","url":"https://github.com/google/sentencepiece","kind":"library","notice":"SentencePiece by Google, Apache-2.0.","file":"Apache-2.0.txt"},
{"name":"KISS FFT","version":"as bundled with sherpa-onnx 1.13.8 (inside its shared library)","license":"BSD-3-Clause","url":"https://github.com/mborgerding/kissfft","kind":"library","notice":"KISS FFT by Mark Borgerding, BSD-3-Clause.","file":"BSD-3-Clause-kissfft.txt"},
{"name":"utf8proc","version":"as bundled with sherpa-onnx 1.13.8 (inside its shared library)","license":"MIT","url":"https://github.com/JuliaStrings/utf8proc","kind":"library","notice":"utf8proc by Steven G. Johnson, Jiahao Chen, Tony Kelman, Jonas Fonseca and contributors, MIT.","file":"MIT-utf8proc.md"}
])list";

}  // namespace

Json speech_licenses() {
  // A static local is initialised once even when several threads call at the same time. The parse
  // result is dereferenced without a test, so the text above must stay valid JSON: a stray comma
  // would not show when building, only at the first call.
  static const Json list = *parse_json(kLicences);
  // Returned by value, so a caller that alters its list does not alter the next one's.
  return list;
}

}  // namespace rz
