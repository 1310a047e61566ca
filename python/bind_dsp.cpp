#include "base/audio_format.h"
#include "dsp/transforms.h"
#include "output/output.h"
#include "python/module.h"

namespace wendrel::binding {
namespace {

// A transform that does nothing hands back the caller's own object, whatever its shape. None and
// empty clips pass before the factors are looked at, so a bad factor with no clip is no error.
// bind_factors converts the factors (with the GIL) into the core call.
template <class F>
py::object transform(const py::object& data, F&& bind_factors) {
  Clip in = clip_from_py(data);
  if (is_none_or_empty(in)) return data;
  auto core = bind_factors();
  Clip out = call_core([&] { return core(in); });
  if (out == in) return data;
  return clip_to_py(out);
}

}  // namespace

void bind_dsp(py::module_& m) {
  m.def(
      "apply_fade",
      [](py::object data, py::object ms, py::object sr) {
        return transform(data, [&] {
          return [ms_v = real_arg(ms), sr_v = real_arg(sr)](const Clip& c) { return apply_fade(c, ms_v, sr_v); };
        });
      },
      py::arg("data"), py::arg("ms") = FADE_MS, py::arg("sr") = SAMPLE_RATE,
      "apply_fade(data, ms=12, sr=48000)\n--\n\n");
  m.def(
      "resample_pitch",
      [](py::object data, py::object semitones) {
        return transform(data, [&] {
          return [st = real_arg(semitones)](const Clip& c) { return resample_pitch(c, st); };
        });
      },
      py::arg("data"), py::arg("semitones"), "resample_pitch(data, semitones)\n--\n\n");
  m.def(
      "apply_speed",
      [](py::object data, py::object multiplier) {
        return transform(data, [&] {
          return [mult = real_arg(multiplier)](const Clip& c) { return apply_speed(c, mult); };
        });
      },
      py::arg("data"), py::arg("multiplier") = 1.0, "apply_speed(data, multiplier=1.0)\n--\n\n");
}

}  // namespace wendrel::binding
