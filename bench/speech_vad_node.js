// The voice-detector benchmark's anchor: sherpa-onnx's own Node binding
// running the same Silero model over the same audio, with the same
// settings and 512-sample windows. Prints one JSON line per round:
// {"seconds": time of one round, "segments": stretches found}.
//
//   node speech_vad_node.js MODULE_DIR MODEL AUDIO.f32 ROUNDS
const [moduleDir, model, audio, rounds] = process.argv.slice(2);
const sherpa = require(moduleDir);
const fs = require('fs');
const raw = fs.readFileSync(audio);
const samples = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
const config = {
  sileroVad: {
    model,
    threshold: 0.5,
    minSpeechDuration: 0.25,
    minSilenceDuration: 0.5,
    windowSize: 512,
    maxSpeechDuration: 25.0,
  },
  sampleRate: 16000,
  debug: false,
  numThreads: 1,
};
for (let r = 0; r < Number(rounds); ++r) {
  const start = process.hrtime.bigint();
  const vad = new sherpa.Vad(config, 210);
  let segments = 0;
  for (let i = 0; i < samples.length; i += 512) {
    vad.acceptWaveform(samples.subarray(i, Math.min(i + 512, samples.length)));
    while (!vad.isEmpty()) {
      vad.front();
      vad.pop();
      ++segments;
    }
  }
  vad.flush();
  while (!vad.isEmpty()) {
    vad.front();
    vad.pop();
    ++segments;
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(JSON.stringify({seconds, segments}));
}
