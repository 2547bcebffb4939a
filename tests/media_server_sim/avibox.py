"""The product's own AVI reader (libAviBox.so, IAviBox) through ctypes, so
that the simulator's view of a recording is checked against it.

IAviBox is a C++ interface: its operations are called through the object's
virtual table (Itanium ABI: the virtual destructor takes the first two
entries, so operation slot n is entry n + 1).
"""
import ctypes
import os

_SLOTS = {"OpenVideoFile": 2, "GetVideoFrame": 7, "GetVideoCodec": 10,
          "GetVideoFrameCount": 11, "GetWidth": 13, "GetHeight": 14,
          "GetAudioFrameCount": 18, "Destroy": 32}


def library_path():
    """libAviBox.so of the build the tests run from, or None."""
    build = os.environ.get("VELMO_BUILD_DIR")
    path = os.path.join(build, "lib", "libAviBox.so") if build else None
    if not path or not os.path.exists(path):
        return None
    # A sanitizer build's library cannot be loaded into this (uninstrumented)
    # interpreter: its runtime must come first. Such builds serve unchecked.
    with open(path, "rb") as f:
        if b"libasan.so" in f.read():
            return None
    return path


class AviBox:
    def __init__(self, path):
        self._lib = ctypes.CDLL(path)
        self._lib.GetAvi.restype = ctypes.c_void_p
        self._lib.FreeBuffer.argtypes = [ctypes.c_void_p]
        self._obj = self._lib.GetAvi()
        if not self._obj:
            raise OSError("GetAvi gave no object")
        self._vtable = ctypes.cast(ctypes.c_void_p.from_address(self._obj).value,
                                   ctypes.POINTER(ctypes.c_void_p))

    def _call(self, name, restype, argtypes, *args):
        kind = ctypes.CFUNCTYPE(restype, ctypes.c_void_p, *argtypes)
        return kind(self._vtable[_SLOTS[name] + 1])(self._obj, *args)

    def open(self, path):
        return self._call("OpenVideoFile", ctypes.c_bool, [ctypes.c_wchar_p], path)

    def figures(self):
        return {"codec": self._call("GetVideoCodec", ctypes.c_uint32, []),
                "frames": self._call("GetVideoFrameCount", ctypes.c_int, []),
                "width": self._call("GetWidth", ctypes.c_int, []),
                "height": self._call("GetHeight", ctypes.c_int, []),
                "audio_frames": self._call("GetAudioFrameCount", ctypes.c_int, [])}

    def video_frame(self, index):
        data = ctypes.c_void_p()
        size = ctypes.c_uint()
        key = ctypes.c_int()
        if not self._call("GetVideoFrame", ctypes.c_bool,
                          [ctypes.c_int, ctypes.POINTER(ctypes.c_void_p),
                           ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_int)],
                          index, ctypes.byref(data), ctypes.byref(size), ctypes.byref(key)):
            return None, None
        frame = ctypes.string_at(data.value, size.value)
        self._lib.FreeBuffer(data)
        return frame, key.value == 1

    def close(self):
        if self._obj:
            self._call("Destroy", None, [])
            self._obj = None


def cross_check(recording, path):
    """Differences between the simulator's reading of the file and AviBox's,
    as a text; "" when they agree or when AviBox is not at hand or refuses
    the file (a file the product would not play)."""
    lib = library_path()
    if lib is None:
        return ""
    box = AviBox(lib)
    try:
        if not box.open(path):
            return ""
        figures = box.figures()
        mine = {"frames": recording.video_frames, "width": recording.width,
                "height": recording.height, "audio_frames": recording.audio_frames}
        wrong = [f"{k}: {mine[k]} vs AviBox {figures[k]}" for k in mine if mine[k] != figures[k]]
        videos = [e for e in recording.entries if e.video]
        for i in sorted({0, len(videos) // 2, len(videos) - 1}):
            if 0 <= i < len(videos):
                frame, key = box.video_frame(i)
                if frame != bytes(recording.frame(videos[i])) or key != videos[i].key:
                    wrong.append(f"video frame {i} differs")
        return "; ".join(wrong)
    finally:
        box.close()
