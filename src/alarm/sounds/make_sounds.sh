#!/usr/bin/env bash
# Makes the five spoken alarm recordings (needs espeak-ng and sox; the build does not).
# Each is PCM, mono, 16 kHz, 16-bit with only the "fmt " and "data" chunks, cut or padded to an
# exact number of samples so the files keep their fixed sizes.
set -euo pipefail
cd "$(dirname "$0")"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# make NAME SAMPLES TEXT
make() {
    espeak-ng -v cmn -s 200 -w "$tmp/$1.raw.wav" "$3"
    # Trailing silence off, then padded with silence and cut to exactly SAMPLES samples.
    sox -V1 -D -R "$tmp/$1.raw.wav" -b 16 -e signed-integer -c 1 "$1.wav" \
        rate 16000 reverse silence 1 0.02 0.5% reverse pad 0 5 trim 0 "$2s"
}

make JCS_WAV 52996 "连接池进程数超限报警"   # connection pool: process count over its limit
make VOL_WAV 40321 "抽样数量超过阈值"       # sampling count over its threshold
make WSD_WAV 24725 "温湿度报警"             # temperature and humidity alarm
make SJZD_WAV 34741 "探头数据中断"          # a sensor's feed stopped (stale data)
make SJKZD_WAV 39530 "数据库连接中断"       # no monitor gets an answer from the database
ls -l JCS_WAV.wav VOL_WAV.wav WSD_WAV.wav SJZD_WAV.wav SJKZD_WAV.wav
