"""The lifecycle fuzzer (lifecycle_fuzz.py) walks the module's surface for a bounded time
with a fixed seed, in a process of its own: a crash, a sanitizer report or a hang fails
the test with the fuzzer's last actions. VELTO_FUZZ_SECONDS and VELTO_FUZZ_SEED set a
longer or another walk (by hand: see lifecycle_fuzz.py)."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SECONDS = float(os.environ.get("VELTO_FUZZ_SECONDS", "45"))
SEED = int(os.environ.get("VELTO_FUZZ_SEED", "46"))


def test_a_seeded_walk_over_the_surface_ends_cleanly(tmp_path):
    trail = tmp_path / "trail"
    command = [sys.executable, os.path.join(HERE, "helpers", "lifecycle_fuzz.py"), "--seed", str(SEED),
               "--seconds", str(SECONDS), "--trail", str(trail)]
    env = os.environ.copy()
    # A walk that grows without bound ends with a report instead of taking the machine.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "hard_rss_limit_mb=6000"]))
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                                timeout=SECONDS + 180)
        output, status = result.stdout, result.returncode
    except subprocess.TimeoutExpired as hung:
        output = hung.output or ""
        output, status = (output.decode(errors="replace") if isinstance(output, bytes) else output) + "\n(hung)", None
    last = trail.read_text(errors="replace").splitlines()[-30:] if trail.exists() else []
    assert status == 0 and "lifecycle fuzz: seed" in output, (
        f"seed {SEED}, status {status}; last actions:\n" + "\n".join(last) + "\n\n" + output[-20000:])
