#!/usr/bin/env bash
# Makes the spoken digits of the audio captcha: data/captcha/0.wav … 9.wav, one short mono
# 16-bit clip per digit at 11025 Hz with the silence around the word cut off. Run it once
# when the clips need to change; the server only reads the files, it never runs espeak-ng.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/data/captcha"
voice=${VOICE:-en-us}

if ! command -v espeak-ng >/dev/null; then
  echo "make_captcha_clips: espeak-ng is missing (apt-get install espeak-ng)" >&2
  exit 1
fi
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for d in 0 1 2 3 4 5 6 7 8 9; do
  espeak-ng -v "$voice" -s 140 -a 180 -w "$tmp/$d.wav" "$d"
  # Halve the rate (espeak-ng writes 22050 Hz) and cut what lies below the noise floor at
  # both ends, so the clips stay small and the gaps between digits are the server's own.
  /usr/bin/python3 - "$tmp/$d.wav" "$out/$d.wav" <<'PY'
import array, sys, wave
src = wave.open(sys.argv[1], "rb")
assert src.getnchannels() == 1 and src.getsampwidth() == 2
rate = src.getframerate()
pcm = array.array("h", src.readframes(src.getnframes()))
if sys.byteorder != "little":
    pcm.byteswap()
half = array.array("h", ((pcm[i] + pcm[i + 1]) // 2 for i in range(0, len(pcm) - 1, 2)))
floor = 400
first = next((i for i, s in enumerate(half) if abs(s) > floor), 0)
last = next((i for i in range(len(half) - 1, -1, -1) if abs(half[i]) > floor), len(half) - 1)
pad = rate // 2 // 50  # 20 ms on each side keeps the word's onset and fade
clip = half[max(0, first - pad):min(len(half), last + pad + 1)]
if sys.byteorder != "little":
    clip.byteswap()
dst = wave.open(sys.argv[2], "wb")
dst.setnchannels(1)
dst.setsampwidth(2)
dst.setframerate(rate // 2)
dst.writeframes(clip.tobytes())
dst.close()
PY
done
ls -l "$out"
