#!/usr/bin/env bash
# fuzz.sh TARGET [SECONDS]: builds the fuzz target fuzz_TARGET with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer (in build-fuzz), makes its seeds when its
# corpus is empty, and runs it for SECONDS (default 300). The corpus grows in
# build-fuzz/corpus/TARGET; inputs that crash land in build-fuzz/findings/TARGET (keep
# the ones that showed a fault in fuzz/regressions/TARGET).
# Targets: xml items record m4aitems duration splitindex dropboxlisting (fuzz/fuzz_*.cpp).
# Not part of ./test.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: fuzz.sh TARGET [SECONDS]}
seconds=${2:-300}
dir="$top/build-fuzz"
[ -f "$top/fuzz/fuzz_$target.cpp" ] || { echo "fuzz.sh: no target $target" >&2; exit 2; }
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMURMELO_FUZZ=ON -DMURMELO_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
fi
cmake --build "$dir" --target "fuzz_$target" -j "${MURMELO_JOBS:-$(nproc)}" >/dev/null
corpus="$dir/corpus/$target"
findings="$dir/findings/$target"
mkdir -p "$corpus" "$findings"

ffmpeg_seed() { # NAME ARGS...: a tiny audio file made by FFmpeg
  local name=$1; shift
  ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=440:duration=0.3:sample_rate=8000" "$@" "$corpus/$name"
}
xml_seeds() {
  cat >"$corpus/group.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8" ?>
<Group version="1.1">
	<Expanded>1</Expanded>
	<ID>5E0C2A9B-4C1F-4E8E-9D55-0A1B2C3D4E5F</ID>
	<Title>Trip &amp; notes</Title>
	<ChildItems>
		<ID>A</ID>
		<ID>B</ID>
	</ChildItems>
	<Description>Line one&#13;
line two</Description>
</Group>
XML
  cat >"$corpus/recording.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8" ?>
<Recording version="1.1">
	<Expanded>0</Expanded>
	<ID>R1</ID>
	<Title>Interview</Title>
	<ChildItems />
	<Description>What was said</Description>
	<CreationDate>2015-03-08 14:05:09 +0100</CreationDate>
	<Duration>61.5</Duration>
	<Markers>
		<Expanded>0</Expanded>
		<ID>M</ID>
		<Title>Markers</Title>
		<Marker>
			<ID>M1</ID>
			<Title>Question</Title>
			<Offset>12.25</Offset>
		</Marker>
	</Markers>
	<Photos>
		<ID>P</ID>
		<Photo>
			<ID>P1</ID>
			<Offset>3</Offset>
			<Image>iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==</Image>
		</Photo>
	</Photos>
</Recording>
XML
  cat >"$corpus/old.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8" ?>
<Recording version="1.0" CreateDate="2012-01-02 03:04:05 +0000">
	<Item ID="R0" Description="old" Duration="5" Expanded="1" />
	<Marker><Mark ID="m" Description="first" Offset="1.5" /></Marker>
</Recording>
XML
}
if [ -z "$(ls -A "$corpus")" ]; then
  case "$target" in
    xml|items) xml_seeds ;;
    record)
      cat >"$corpus/record.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8" ?>
<SyncedItems version="1.1">
	<Service>
		<ID>Dropbox</ID>
		<Item>
			<Path>/Trip/Interview.m4a</Path>
			<ModificationDate>2015-03-08 14:05:09.123456 +0000</ModificationDate>
			<Rev>015f1e2d3c4b</Rev>
			<ContentHash>e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855</ContentHash>
		</Item>
		<Item>
			<Path>/Trip</Path>
			<ModificationDate>2015-03-08 14:05:09 +0000</ModificationDate>
		</Item>
	</Service>
</SyncedItems>
XML
      ;;
    m4aitems|duration|splitindex)
      ffmpeg_seed plain.m4a -ac 1 -c:a aac -b:a 16k -metadata comment="notes" -metadata title="t" -f ipod
      ffmpeg_seed fragments.m4a -ac 1 -c:a aac -b:a 16k -movflags frag_keyframe+empty_moov -f ipod
      ffmpeg_seed faststart.m4a -ac 1 -c:a aac -b:a 16k -movflags +faststart -f ipod
      ffmpeg_seed alac.m4a -ac 1 -c:a alac -f ipod
      [ "$target" = duration ] && ffmpeg_seed tone.mp3 -ac 1 -c:a libmp3lame -b:a 16k -f mp3
      ;;
    journal)
      # One recording's journal and a batch journal, each keeping 16 bytes of "Talk.m4a"
      # (device and inode are filled in by the target; the checksum is appended by it).
      entry='\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
      entry+='\x00\x00\x00\x00\x00\x00\x00\x40\x00\x00\x00\x00\x00\x00\x00\x30'
      entry+='\x00\x00\x00\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x10'
      entry+='\x00\x00\x00\x00\x00\x00\x00\x01Talk.m4a\x00\x00\x00\x00'
      entry+='\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x10'
      entry+='\x00\x00\x00\x10moovMURMMURMMURM'
      printf "\\x00$entry" >"$corpus/single"
      printf "\\x01$entry" >"$corpus/batch"
      ;;
    dropboxlisting)
      cat >"$corpus/listing.json" <<'JSON'
{"entries":[
 {".tag":"folder","name":"Trip","path_lower":"/trip","path_display":"/Trip","id":"id:a"},
 {".tag":"file","name":"Interview.m4a","path_lower":"/trip/interview.m4a","path_display":"/Trip/Interview.m4a","id":"id:b","client_modified":"2015-03-08T14:05:09Z","server_modified":"2015-03-08T14:05:10Z","rev":"015f1e2d3c4b","size":12345,"content_hash":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
 {".tag":"file","name":"interview.M4A","path_lower":"/trip/interview.m4a","path_display":"/Trip/interview.M4A","id":"id:c","client_modified":"2015-03-08T14:05:09Z","server_modified":"2015-03-08T14:05:10Z","rev":"a1","size":1},
 {".tag":"deleted","name":"Old","path_lower":"/old","path_display":"/Old"},
 {"name":"Memo.m4a","path_lower":"/memo.m4a","path_display":"/Memo.m4a","id":"id:d","rev":"b2","size":7,"client_modified":"2016-01-01T00:00:00Z","server_modified":"2016-01-01T00:00:00Z"}
],"cursor":"AAA","has_more":false}
JSON
      ;;
  esac
fi
cd "$dir"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export QT_QPA_PLATFORM=offscreen
# Inputs that once found a fault (fuzz/regressions/TARGET) are read with the corpus.
extra=()
[ -d "$top/fuzz/regressions/$target" ] && extra=("$top/fuzz/regressions/$target")
exec "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=20 \
  -artifact_prefix="$findings/" "$corpus" "${extra[@]}"
