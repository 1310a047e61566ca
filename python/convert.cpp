// Argument and result conversions shared by every binding file.

#include <cmath>
#include <limits>
#include <string>

#include "python/module.h"

namespace wendrel::binding {

// The heap copy of owner stays with the unique_ptr until the capsule exists, so a throw while the
// capsule is built still frees it; release() hands ownership to the capsule's deleter only
// afterwards.
py::object clip_rows_to_py(const Clip& owner, const float* data, std::size_t rows) {
  // The capsule keeps the clip alive for as long as the array lives.
  auto keep = std::make_unique<Clip>(owner);
  py::capsule capsule(keep.get(), [](void* p) { delete static_cast<Clip*>(p); });
  keep.release();
  // Both strides are one float, so the (rows, 1) array is contiguous over the rows samples
  // starting at data.
  py::array_t<float> arr({static_cast<py::ssize_t>(rows), py::ssize_t{1}},
                         {static_cast<py::ssize_t>(sizeof(float)), static_cast<py::ssize_t>(sizeof(float))}, data,
                         capsule);
  // Clearing the write flag makes an attempt by the host to assign into the array raise instead of
  // changing samples the engine holds.
  arr.attr("setflags")(py::arg("write") = false);
  return arr;
}

py::object clip_to_py(const Clip& clip) {
  // An empty clip reads as None, which clip_from_py turns back into an empty clip.
  if (!clip) return py::none();
  return clip_rows_to_py(clip, clip->data(), clip->size());
}

Clip clip_from_py(py::handle obj) {
  if (obj.is_none()) return nullptr;
  // With forcecast, ensure converts any real dtype to a C-contiguous float32 array; when no
  // conversion works it returns an empty handle.
  auto arr = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(obj);
  if (!arr) throw py::type_error("a clip must be a numpy array of shape (N, 1) or (N,)");
  // A (N, 3) array is rejected here, while (N,) and (N, 1) both go on as N samples.
  if (arr.ndim() > 2 || (arr.ndim() == 2 && arr.shape(1) != 1))
    throw py::value_error("a clip must have one column: shape (N, 1) or (N,)");
  const float* p = arr.data();
  const auto n = static_cast<std::size_t>(arr.size());
  // A 1000-frame clip is copied with the GIL held; one of 20000 frames is copied after releasing
  // it.
  if (n < kCopyWithGilFrames) return make_clip(Samples(p, p + n));
  Samples samples;
  {
    // arr still references the array, so p stays valid while the GIL is released.
    GilRelease release;
    samples.assign(p, p + n);
  }
  return make_clip(std::move(samples));
}

double real_arg(py::handle v) {
  // Refused before conversion so that the message names the type that was passed.
  if (py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v))
    throw py::type_error("expected a real number, got " + std::string(py::str(py::type::of(v).attr("__name__"))));
  double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is also a valid result, so only a pending Python error marks a failure.
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

DeviceIndex device_arg(py::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  if (!py::isinstance<py::int_>(h))
    throw py::type_error(std::string(name) + ": a device index must be an integer or None, not " +
                         std::string(py::str(py::type::of(h).attr("__name__"))));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // A value that fits in a long long but not in an int is refused as well, e.g. 2**31 = 2147483648
  // > INT_MAX raises OverflowError.
  if (overflow != 0 || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    PyErr_Format(PyExc_OverflowError, "%s: device index %S is out of range", name, h.ptr());
    throw py::error_already_set();
  }
  return static_cast<int>(v);
}

py::object device_to_py(DeviceIndex d) { return d ? py::object(py::int_(*d)) : py::object(py::none()); }

// bool is an int subclass, so True gives slot 1; 3.0 gives 3, while 3.5, NaN, infinity and ints
// beyond long long give nullopt.
std::optional<long long> slot_arg(py::handle s) {
  if (py::isinstance<py::int_>(s)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(s.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }
  if (py::isinstance<py::float_>(s)) {
    const double d = py::cast<double>(s);
    if (std::floor(d) == d && std::fabs(d) < 1e18) return static_cast<long long>(d);
  }
  return std::nullopt;
}

WholeNumber whole_arg(py::handle v) {
  if (!py::isinstance<py::int_>(v)) throw py::type_error("expected an integer");
  // Passing through decimal text keeps an int of any size exact.
  return WholeNumber::from_decimal(std::string(py::str(v)));
}

py::object whole_to_py(const WholeNumber& n) {
  return py::reinterpret_steal<py::object>(PyLong_FromString(n.decimal().c_str(), nullptr, 10));
}

}  // namespace wendrel::binding
