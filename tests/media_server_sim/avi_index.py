"""Reads a recorded AVI file into what the media server simulator serves:
the stream figures from the header lists, the codec data and one entry per
chunk of the idx1 index, with each frame's time.

The layout is the recorded files' (docs/avi_layout.md): RIFF "AVI ", LIST
hdrl (avih, one LIST strl per stream with strh and strf), LIST movi, idx1.
The lists are walked by their sizes, not at fixed offsets, so any AVI file
with an idx1 index can be served.
"""
import mmap
import struct

import avibox

EXTR = struct.unpack("<I", b"extr")[0]
KEY_FLAG = 0x10

VIDEO_CODECS = {b"MJPG": 1, b"MPG4": 2, b"H264": 3, b"h264": 3, b"AVC1": 3, b"HEVC": 4,
                b"H265": 4}
AUDIO_CODECS = {1: 0, 7: 1, 6: 2, 0x45: 3, 0x64: 3, 0xFF: 4}


class AviError(Exception):
    pass


class Entry:
    __slots__ = ("video", "key", "offset", "size", "time_us")

    def __init__(self, video, key, offset, size, time_us):
        self.video = video
        self.key = key
        self.offset = offset      # of the data in the file
        self.size = size
        self.time_us = time_us    # from the start of the file


class Recording:
    """One recorded file, mapped into memory."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.size = f.seek(0, 2)
            if self.size < 12:
                raise AviError("too short")
            self.data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        if self.data[0:4] != b"RIFF" or self.data[8:12] != b"AVI ":
            raise AviError("no RIFF AVI file")
        self.width = self.height = 0
        self.video_codec = 0
        self.video_scale, self.video_rate = 1, 0
        self.audio = None           # dict of the audio figures
        self.movi = None            # file offset of the "movi" FourCC
        self.index = None           # (offset, size) of the idx1 data
        self._walk(12, self.size)
        if self.movi is None or self.index is None:
            raise AviError("no movi list or no idx1 index")
        self._read_index()
        wrong = avibox.cross_check(self, path)
        if wrong:
            raise AviError("the product's reader reads the file otherwise: " + wrong)

    # -- header lists -----------------------------------------------------
    def _chunks(self, start, end):
        at = start
        while at + 8 <= end:
            fourcc = bytes(self.data[at:at + 4])
            size = struct.unpack_from("<I", self.data, at + 4)[0]
            if at + 8 + size > self.size:
                size = self.size - at - 8
            yield fourcc, at + 8, size
            at += 8 + size + (size & 1)

    def _walk(self, start, end):
        stream_type = None
        for fourcc, at, size in self._chunks(start, end):
            if fourcc == b"LIST" and size >= 4:
                kind = bytes(self.data[at:at + 4])
                if kind == b"movi":
                    self.movi = at
                else:
                    self._walk(at + 4, at + size)
            elif fourcc == b"idx1":
                self.index = (at, size)
            elif fourcc == b"avih" and size >= 40:
                self.width, self.height = struct.unpack_from("<II", self.data, at + 32)
            elif fourcc == b"strh" and size >= 36:
                stream_type = bytes(self.data[at:at + 4])
                handler = bytes(self.data[at + 4:at + 8])
                scale, rate = struct.unpack_from("<II", self.data, at + 20)
                if stream_type == b"vids":
                    self.video_codec = VIDEO_CODECS.get(handler, 0)
                    self.video_scale, self.video_rate = scale or 1, rate
                elif stream_type == b"auds":
                    self.audio = {"scale": scale or 1, "rate": rate}
            elif fourcc == b"strf" and stream_type == b"vids" and size >= 20:
                w, h = struct.unpack_from("<ii", self.data, at + 4)
                self.width, self.height = self.width or w, self.height or abs(h)
                compression = bytes(self.data[at + 16:at + 20])
                self.video_codec = self.video_codec or VIDEO_CODECS.get(compression, 0)
            elif fourcc == b"strf" and stream_type == b"auds" and size >= 16:
                tag, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", self.data, at)
                self.audio.update(codec=AUDIO_CODECS.get(tag, -1), channels=channels,
                                  sample_rate=rate, bits=bits)

    # -- index -------------------------------------------------------------
    def _read_index(self):
        at, size = self.index
        us_per_frame = (1e6 * self.video_scale / self.video_rate) if self.video_rate else 40000.0
        us_per_audio = 0.0
        if self.audio and self.audio.get("rate"):
            us_per_audio = 1e6 * self.audio["scale"] / self.audio["rate"]
        self.entries = []
        self.codec_data = b""
        video_count = audio_count = 0
        for n in range(size // 16):
            fourcc, flags, offset, length = struct.unpack_from("<4sIII", self.data, at + 16 * n)
            data_at = self.movi + offset + 8
            if data_at + length > self.size:
                raise AviError("index entry %d past the end of the file" % n)
            if fourcc[2:4] in (b"dc", b"db"):
                if flags == EXTR:
                    if not self.codec_data:
                        self.codec_data = bytes(self.data[data_at:data_at + length])
                    continue
                self.entries.append(Entry(True, bool(flags & KEY_FLAG), data_at, length,
                                          round(video_count * us_per_frame)))
                video_count += 1
            elif fourcc[2:4] == b"wb" and self.audio:
                self.entries.append(Entry(False, True, data_at, length,
                                          round(audio_count * us_per_audio)))
                audio_count += 1
        self.video_frames = video_count
        self.audio_frames = audio_count
        self.fps = self.video_rate / self.video_scale if self.video_rate else 0.0
        self.duration = video_count / self.fps if self.fps else 0.0
        if not self.codec_data:
            self.codec_data = self._parameter_sets()

    def _parameter_sets(self):
        """H.264 SPS and PPS of the first key frame, for files without a
        codec-data chunk."""
        for e in self.entries:
            if e.video and e.key:
                frame = bytes(self.data[e.offset:e.offset + e.size])
                out = b""
                for nal in frame.split(b"\x00\x00\x01")[1:]:
                    if nal and nal[0] & 0x1F in (7, 8):
                        out += b"\x00\x00\x00\x01" + nal.rstrip(b"\x00")
                return out
        return b""

    def frame(self, entry):
        return memoryview(self.data)[entry.offset:entry.offset + entry.size]

    def seek_entry(self, position_us):
        """Entry index of the last key frame at or before the position (the
        first key frame when there is none before it)."""
        found = None
        for i, e in enumerate(self.entries):
            if e.video and e.key:
                if e.time_us <= position_us or found is None:
                    found = i
                if e.time_us > position_us:
                    break
        return found if found is not None else len(self.entries)

    def audio_block(self):
        a = self.audio
        if not a or a.get("codec", -1) == -1:
            return None
        return a
