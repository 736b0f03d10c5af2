"""Running a call on a new thread, for tests of what the module does away from
the main thread or on a small stack."""
import threading


def run_in_thread(fn, stack_size=None):
    """Calls `fn` on a new thread, with a stack of `stack_size` bytes when given; returns
    {"value": its result} or {"error": what it raised, of whatever class}."""
    box = {}

    def body():
        try:
            box["value"] = fn()
        except BaseException as e:  # noqa: B036 - the fault class is what is under test
            box["error"] = e

    old = threading.stack_size(stack_size) if stack_size else None
    try:
        th = threading.Thread(target=body)
        th.start()
        th.join()
    finally:
        if stack_size:
            threading.stack_size(old)
    return box
