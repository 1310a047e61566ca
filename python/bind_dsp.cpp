#include <cstddef>
#include <span>
#include <utility>

#include "base/audio_format.h"
#include "dsp/transforms.h"
#include "output/output.h"
#include "python/module.h"

namespace wendrel::binding {
namespace {

// A transform that does nothing hands back the caller's own object, whatever its shape. None and
// empty clips pass before the factors are looked at, so a bad factor with no clip is no error.
// A float32 C-contiguous array is read where it lies (anything else is converted once, as numpy
// would); `size` checks the factors (with the GIL) and gives the result's length, 0 for no change;
// `write` fills the new array with the GIL released.
template <class Size, class Write>
py::object transform(const py::object& data, Size&& size, Write&& write) {
  if (data.is_none()) return data;
  auto in = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(data);
  if (!in) throw py::type_error("a clip must be a numpy array of shape (N, 1) or (N,)");
  if (in.ndim() > 2 || (in.ndim() == 2 && in.shape(1) != 1))
    throw py::value_error("a clip must have one column: shape (N, 1) or (N,)");
  const auto n = static_cast<std::size_t>(in.size());
  if (n == 0) return data;
  const std::size_t len = size(n);
  if (len == 0) return data;
  py::array_t<float> out({static_cast<py::ssize_t>(len), py::ssize_t{1}});
  const std::span<const float> source(in.data(), n);
  const std::span<float> result(out.mutable_data(), len);
  {
    GilRelease release;
    write(source, result);
  }
  return out;
}

}  // namespace

void bind_dsp(py::module_& m) {
  m.def(
      "apply_fade",
      [](py::object data, py::object ms, py::object sr) {
        std::size_t ramp = 0;
        return transform(
            data,
            [&](std::size_t n) {
              const double ms_v = real_arg(ms);
              const double sr_v = real_arg(sr);
              ramp = fade_length(n, ms_v, sr_v);
              return ramp == 0 ? std::size_t{0} : n;
            },
            [&](std::span<const float> in, std::span<float> out) { fade_into(in, ramp, out); });
      },
      py::arg("data"), py::arg("ms") = FADE_MS, py::arg("sr") = SAMPLE_RATE,
      "apply_fade(data, ms=12, sr=48000)\n--\n\n");
  m.def(
      "resample_pitch",
      [](py::object data, py::object semitones) {
        return transform(data, [&](std::size_t n) { return pitch_length(n, real_arg(semitones)); }, &resample_into);
      },
      py::arg("data"), py::arg("semitones"), "resample_pitch(data, semitones)\n--\n\n");
  m.def(
      "apply_speed",
      [](py::object data, py::object multiplier) {
        return transform(data, [&](std::size_t n) { return speed_length(n, real_arg(multiplier)); }, &resample_into);
      },
      py::arg("data"), py::arg("multiplier") = 1.0, "apply_speed(data, multiplier=1.0)\n--\n\n");
}

}  // namespace wendrel::binding
