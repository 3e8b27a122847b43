"""Minimal ctypes binding to the system RandomX library, light mode only.

The test pool checks shares independently of the miner's C++ code, so it
talks to librandomx directly instead of reusing any miner code.
"""

import ctypes
import ctypes.util
import threading
from collections import OrderedDict

_LIB_NAMES = ("librandomx.so.0", "librandomx.so")
FLAG_FULL_MEM = 4
FLAG_LARGE_PAGES = 1
HASH_SIZE = 32


def _load():
    names = list(_LIB_NAMES)
    found = ctypes.util.find_library("randomx")
    if found:
        names.append(found)
    last = None
    for name in names:
        try:
            lib = ctypes.CDLL(name)
            break
        except OSError as exc:
            last = exc
    else:
        raise OSError("cannot load librandomx: %s" % last)
    vp = ctypes.c_void_p
    lib.randomx_get_flags.restype = ctypes.c_int
    lib.randomx_get_flags.argtypes = []
    lib.randomx_alloc_cache.restype = vp
    lib.randomx_alloc_cache.argtypes = [ctypes.c_int]
    lib.randomx_init_cache.restype = None
    lib.randomx_init_cache.argtypes = [vp, ctypes.c_char_p, ctypes.c_size_t]
    lib.randomx_release_cache.restype = None
    lib.randomx_release_cache.argtypes = [vp]
    lib.randomx_create_vm.restype = vp
    lib.randomx_create_vm.argtypes = [ctypes.c_int, vp, vp]
    lib.randomx_destroy_vm.restype = None
    lib.randomx_destroy_vm.argtypes = [vp]
    lib.randomx_calculate_hash.restype = None
    lib.randomx_calculate_hash.argtypes = [vp, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p]
    return lib


_lib = _load()


def light_flags():
    # Light mode: never the 2 GiB dataset, and no large pages that might fail.
    return _lib.randomx_get_flags() & ~(FLAG_FULL_MEM | FLAG_LARGE_PAGES)


class LightVM:
    """One initialised cache + VM for one key."""

    def __init__(self, key):
        self.key = bytes(key)
        flags = light_flags()
        self._cache = _lib.randomx_alloc_cache(flags)
        if not self._cache:
            raise MemoryError("randomx_alloc_cache failed")
        _lib.randomx_init_cache(self._cache, self.key, len(self.key))
        self._vm = _lib.randomx_create_vm(flags, self._cache, None)
        if not self._vm:
            _lib.randomx_release_cache(self._cache)
            raise MemoryError("randomx_create_vm failed")

    def hash(self, data):
        data = bytes(data)
        out = ctypes.create_string_buffer(HASH_SIZE)
        _lib.randomx_calculate_hash(self._vm, data, len(data), out)
        return out.raw

    def close(self):
        _lib.randomx_destroy_vm(self._vm)
        _lib.randomx_release_cache(self._cache)
        self._vm = self._cache = None


class VMCache:
    """VMs for the few most recently used keys (a cache init costs ~1 s, 256 MiB).

    One lock covers everything: a VM is not reentrant, and serialising the
    checks is cheap next to the miner that is using the CPU anyway.
    """

    def __init__(self, max_keys=3):
        self.max_keys = max_keys
        self._vms = OrderedDict()
        self._lock = threading.Lock()

    def hash(self, key, data):
        key = bytes(key)
        with self._lock:
            vm = self._vms.get(key)
            if vm is None:
                vm = self._vms[key] = LightVM(key)
                while len(self._vms) > self.max_keys:
                    self._vms.popitem(last=False)[1].close()
            self._vms.move_to_end(key)
            return vm.hash(data)

    def close(self):
        with self._lock:
            while self._vms:
                self._vms.popitem()[1].close()


_default = None
_default_lock = threading.Lock()


def default_cache():
    global _default
    with _default_lock:
        if _default is None:
            _default = VMCache()
        return _default


def randomx_hash(key, data):
    """RandomX light-mode hash of data with key (32 bytes)."""
    return default_cache().hash(key, data)
