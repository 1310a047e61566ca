#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "capture/capture_stream.h"
#include "python/module.h"

namespace wendrel::binding {
namespace {

// PortAudio flag bits as an integer, a text, or any object whose text names the conditions
// (the host's own flag objects print as "input overflow", for example).
unsigned long status_from_py(py::handle status) {
  if (status.is_none()) return 0;
  if (PyIndex_Check(status.ptr())) {
    py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(status.ptr()));
    if (!as_int) throw py::error_already_set();
    const unsigned long bits = PyLong_AsUnsignedLongMask(as_int.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    return bits;
  }
  std::string text = py::str(status);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return text.find("input overflow") != std::string::npos ? static_cast<unsigned long>(kInputOverflow) : 0UL;
}

// The block as float32 frames x channels. A numpy array of shape (frames, channels) or (frames,)
// is converted by value; any other bytes-like object is read as consecutive float32 samples.
py::array_t<float> block_from_py(py::handle indata, int& channels) {
  if (!py::isinstance<py::array>(indata) && PyObject_CheckBuffer(indata.ptr())) {
    // tobytes() also flattens a strided view into one contiguous run.
    py::bytes raw = py::module_::import("builtins").attr("memoryview")(indata).attr("tobytes")();
    const std::string_view bytes = raw;
    if (bytes.size() % sizeof(float) != 0)
      throw py::value_error("a raw audio block must hold whole float32 samples, got " + std::to_string(bytes.size()) +
                            " bytes");
    py::array_t<float> block(static_cast<py::ssize_t>(bytes.size() / sizeof(float)));
    std::memcpy(block.mutable_data(), bytes.data(), bytes.size());
    channels = 1;
    return block;
  }
  auto block = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(indata);
  if (!block) throw py::type_error("indata must be a numpy array of shape (frames, channels) or a bytes-like block");
  if (block.ndim() == 1) {
    channels = 1;
  } else if (block.ndim() == 2 && block.shape(1) >= 1) {
    channels = static_cast<int>(block.shape(1));
  } else {
    throw py::value_error("indata must have shape (frames, channels) with at least one channel, or be flat");
  }
  return block;
}

}  // namespace

void bind_capture(py::module_& m) {
  m.def(
      "grab_last",
      [](double seconds) -> py::object {
        Clip clip = call_core([&] { return engine().capture.ring.grab_last(seconds); });
        if (!clip) return py::none();
        // The caller's own clip: a writable array of its own.
        py::array_t<float> out({static_cast<py::ssize_t>(clip->size()), py::ssize_t{1}});
        float* into = out.mutable_data();
        if (clip->size() < kCopyWithGilFrames) {
          std::copy(clip->begin(), clip->end(), into);
        } else {
          GilRelease release;
          std::copy(clip->begin(), clip->end(), into);
        }
        return out;
      },
      py::arg("seconds"), "grab_last(seconds)\n--\n\n");
  m.def(
      "audio_callback",
      [](py::object indata, py::object, py::object, py::object status) {
        int channels = 1;
        py::array_t<float> block = block_from_py(indata, channels);
        const unsigned long bits = status_from_py(status);
        const InputBlock input{block.data(), channels, static_cast<unsigned long>(block.size() / channels), bits};
        call_core([&] { capture_block_off_real_time(engine().capture, input); });
      },
      py::arg("indata"), py::arg("frames"), py::arg("cb_time"), py::arg("status"),
      "audio_callback(indata, frames, cb_time, status)\n--\n\n");
  m.def("_trigger_recovery", [] { call_core([] { recover_capture_stream(engine().capture); }); },
        "_trigger_recovery()\n--\n\nTrigger audio stream recovery from overflow");
  m.def(
      "start_capture",
      [](py::object mic_idx) {
        const DeviceIndex device = device_arg(mic_idx, "mic_idx");
        return call_core([&] { return start_capture(engine().capture, *engine().audio, device); });
      },
      py::arg("mic_idx"), "start_capture(mic_idx)\n--\n\nCreate capture stream (don't start yet)");
}

}  // namespace wendrel::binding
