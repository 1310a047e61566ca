"""Wendrel - Embeddable Engine (Clean Version)"""

from collections.abc import Mapping
from typing import Final, Literal, Protocol, TypedDict, overload

import numpy as np
import numpy.typing as npt

# A clip as the engine hands it out: float32 samples of shape (N, 1).
_Clip = npt.NDArray[np.float32]
# What the engine accepts as a clip: an (N, 1) or (N,) array of any real dtype (float32
# C-contiguous is read in place, anything else is converted once).
_ClipLike = npt.ArrayLike
# A device index of the audio device layer, or None for its default device.
_DeviceIndex = int | None
# A slot number 0 to 9 (a float of integral value names the same slot).
_SlotNumber = int | float

class DeviceEntry(TypedDict):
    index: int
    name: str
    host_api: str
    max_input_channels: int
    max_output_channels: int
    default_sample_rate: float
    default_input: bool
    default_output: bool

class StreamThreads(TypedDict):
    priority: Literal["realtime", "raised", "normal", "unknown"]
    detail: str
    thread_ids: list[int]

class ThreadsByStream(TypedDict):
    capture: StreamThreads
    passthrough_input: StreamThreads
    passthrough_output: StreamThreads

class PassthroughStats(TypedDict):
    delay_ms: float
    target_ms: float
    dropped_frames: int
    inserted_frames: int
    rate_correction_ppm: float
    input_overflows: int
    input_underflows: int
    output_underflows: int
    output_overflows: int
    worst_input_callback_ms: float
    worst_output_callback_ms: float
    worst_callback_ms: float
    threads: ThreadsByStream

class SlotLoudness(TypedDict):
    integrated_lufs: float
    true_peak_dbtp: float
    gain_db: float

class _StopFlag(Protocol):
    def is_set(self) -> bool: ...

class _Stream:
    @property
    def active(self) -> bool: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class _Event:
    def set(self) -> None: ...
    def clear(self) -> None: ...
    def is_set(self) -> bool: ...

class _Lock:
    def locked(self) -> bool: ...

class _PlaybackThread:
    def is_alive(self) -> bool: ...
    @property
    def name(self) -> str: ...
    @property
    def daemon(self) -> bool: ...
    def join(self, timeout: float | None = None) -> None: ...

__all__ = ["init_engine", "shutdown_engine", "reload_config", "reload_hotkeys"]

# Constants and folders: fixed while the module is loaded.
SAMPLE_RATE: Final[int]
CHANNELS: Final[int]
BUFFER_SECONDS: Final[float]
DEFAULT_PLAY_SECONDS: Final[float]
BLOCKSIZE_CAPTURE: Final[int]
FADE_MS: Final[int]
RATE_LIMIT_SECONDS: Final[float]
OVERFLOW_THRESHOLD: Final[int]
OVERFLOW_WINDOW: Final[int]
RECOVERY_DELAY: Final[float]
APPDIR: Final[str]
LOG_DIR: Final[str]
CFG_PATH: Final[str]

# Settings and output devices: the host may set these, and the engine uses the new value.
play_seconds: float
mic_passthrough: bool
pitch_down: int
pitch_up: int
speed_multiplier: float
replay_volume: int
mic_volume: float
vmic_out_idx: int | None
head_out_idx: int | None
# The passthrough's delay target in ms; None lets the engine choose the lowest that runs cleanly.
passthrough_target_ms: float | None

# Engine state the host reads live but cannot replace (assigning raises AttributeError). Final
# here means "not assignable by the host", not "constant": each read gives the current value.
BANK_DIR: Final[str | None]
ring_buffer: Final[_Clip | None]
write_pos: Final[int]
rb_lock: Final[_Lock]
slots: Final[Mapping[int, _Clip | None]]
slot_mtimes: Final[Mapping[int, float]]
current_hotkeys: Final[Mapping[str, str]]
_capture_stream: Final[_Stream | None]
_passthrough_stream: Final[_Stream | None]
_streams_lock: Final[_Lock]
current_playback_thread: Final[_PlaybackThread | None]
stop_playback_flag: Final[_Event]
playback_lock: Final[_Lock]
overflow_count: Final[int]
overflow_timestamp: Final[float]
playback_queue: Final[list[_Clip]]
_hotkey_handlers: Final[list[str]]
_last_action: Final[Mapping[str, float]]

def init_engine(vmic_idx: _DeviceIndex, head_idx: _DeviceIndex, mic_idx: _DeviceIndex, capture_idx: _DeviceIndex = None) -> None: ...
def shutdown_engine() -> None: ...
def reload_config() -> None: ...
def reload_hotkeys() -> bool: ...
def main_with_stop_flag(stop_flag: _StopFlag) -> None: ...
def load_record_length() -> None: ...
def check_setting(key: str, value: str) -> None: ...

# A transform of no clip (None) or of an empty one gives back its argument.
@overload
def apply_fade(data: None, ms: float = 12, sr: float = 48000) -> None: ...
@overload
def apply_fade(data: _ClipLike, ms: float = 12, sr: float = 48000) -> _Clip: ...
@overload
def resample_pitch(data: None, semitones: float) -> None: ...
@overload
def resample_pitch(data: _ClipLike, semitones: float) -> _Clip: ...
@overload
def apply_speed(data: None, multiplier: float = 1.0) -> None: ...
@overload
def apply_speed(data: _ClipLike, multiplier: float = 1.0) -> _Clip: ...
def slot_path(s: _SlotNumber) -> str: ...
def grab_last(seconds: float) -> _Clip | None: ...
def audio_callback(indata: _ClipLike | bytes, frames: int, cb_time: object, status: object) -> None: ...
def _trigger_recovery() -> None: ...
def start_capture(mic_idx: _DeviceIndex) -> bool: ...
def start_passthrough(mic_idx: _DeviceIndex, vmic_idx: _DeviceIndex) -> bool: ...
def load_slots() -> None: ...
def save_slot_to_disk(s: _SlotNumber) -> None: ...
def slot_loudness(n: int) -> SlotLoudness | None:
    """The loudness of slot n as measured when it was captured or loaded.

    integrated_lufs follows ITU-R BS.1770-4 with the EBU R128 gates (a clip under 0.4 s is measured
    whole); true_peak_dbtp is its true peak; gain_db is the gain a play of the slot applies now
    toward loudness_target_lufs in config.json: the target minus the loudness, lowered so that the
    replay's true peak stays at or below true_peak_ceiling_db, and 0.0 while the target is off. A
    silent clip has -inf loudness and peak, and no gain. None for an empty slot. Waits the few
    milliseconds of a measurement still being taken.
    """

def slot_peaks(n: int, width: int) -> npt.NDArray[np.float32] | None:
    """A waveform thumbnail of slot n: shape (width, 2), each row the least and the greatest sample
    of one of width equal columns across the clip (zeros for a clip of no frames).

    Drawn from the peaks kept when the slot was captured or loaded, not from the clip, so a call
    costs a small part of a copy of the clip. width is 1 to 65536 (ValueError otherwise). None for
    an empty slot.
    """
def play_audio_safe(data: _ClipLike | None, device_idx: _DeviceIndex) -> None: ...
def start_dual_play(clip: _ClipLike | None, out_virtual_idx: _DeviceIndex, out_headset_idx: _DeviceIndex, gain: float = 1.0) -> None: ...
def capture_and_save(s: _SlotNumber) -> None: ...
def play_slot(s: _SlotNumber) -> None: ...
def pitch_play(s: _SlotNumber, semitones: int) -> None: ...
def reverse_play(s: _SlotNumber) -> None: ...
def local_play(s: _SlotNumber) -> None: ...
def setup_hotkeys() -> None: ...
def stop_playback() -> None: ...
def list_devices(refresh: bool = False) -> list[DeviceEntry]: ...
def stats() -> PassthroughStats: ...
def ensure_virtual_microphone(name: str = "Wendrel Virtual Microphone", keep: bool = False) -> int: ...
def _press_hotkey(text: str) -> None: ...
def _standalone_main() -> None: ...
