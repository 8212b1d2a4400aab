"""Saved simulations that are broken or hostile: `_load` refuses them with a clear error and leaves
the simulation as it was, and `_save` never destroys the previous save.

Where a fault once killed or hung the interpreter, the test runs in a child interpreter, so the
failure shows as a failed test instead of taking pytest down with it.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import ostrel

MEMBERS = ["Domain", "Runner", "CoefficientFunctionManager", "MaterialManager", "ModelManager",
           "ReportManager", "MonitorManager", "EventManager"]

# The child's address space is capped so that a reader that does not stop cannot take the machine's
# memory (not under AddressSanitizer, whose shadow memory needs a large address space).
PRELUDE = """
import os, resource
if "asan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
import ostrel
sim = ostrel.Simulation.New("child", verbosity_level=ostrel.Verbosity.ERROR)

def report(*items):
    print("@", *items, flush=True)
"""


def run_child(body, tmp_path, timeout=60):
    code = PRELUDE + textwrap.dedent(body)
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                              env=dict(os.environ, DOCUMENT_DIR=str(tmp_path)))
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not finish within {timeout} s")
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    # The child marks the lines it reports; anything else it prints is the simulation's log.
    return [line[2:] for line in done.stdout.splitlines() if line.startswith("@ ")]


def test_a_deeply_nested_document_is_refused(tmp_path):
    out = run_child("""
        path = os.path.join(os.environ["DOCUMENT_DIR"], "deep.json")
        sim._save(path)
        saved = open(path).read()
        for deep in ("[" * 100000 + "]" * 100000, '{"x":' * 100000 + "1" + "}" * 100000):
            open(path, "w").write('{"Deep": ' + deep + ", " + saved[1:])
            try:
                sim._load(path)
                report("loaded")
            except RuntimeError as error:
                report(error)
    """, tmp_path)
    assert out == [
        "The JSON document nests arrays and objects more than 512 levels deep (level 513 opens at byte 520); a "
        "document may nest at most 512 levels.",
        "The JSON document nests arrays and objects more than 512 levels deep (level 513 opens at byte 2564); a "
        "document may nest at most 512 levels.",
    ]


def test_null_or_missing_members_are_refused_and_the_simulation_goes_on(tmp_path):
    out = run_child(f"""
        import json
        runner = ostrel.SteadyRunner(2)
        path = os.path.join(os.environ["DOCUMENT_DIR"], "members.json")
        sim._save(path)
        saved = json.load(open(path))
        for key in {MEMBERS!r}:
            for edit in ("null", "missing"):
                document = dict(saved)
                if edit == "null":
                    document[key] = None
                else:
                    del document[key]
                json.dump(document, open(path, "w"))
                try:
                    sim._load(path)
                    report(key, edit, "loaded")
                except RuntimeError as error:
                    report(key, edit, "refused:", error)
                # The members are all still there.
                sim.run()
                sim.reset()
                assert sim.get_runner() is runner
                sim._save(path)
    """, tmp_path)
    lines = out
    assert len(lines) == 2 * len(MEMBERS)
    for line, (key, edit) in zip(lines, [(k, e) for k in MEMBERS for e in ("null", "missing")]):
        if edit == "null":
            expected = f'The saved document holds null under "{key}", where a saved object with a "ClassName" is expected.'
        else:
            expected = f'Unknown key "{key}" encountered during deserialization.'
        assert line == f"{key} {edit} refused: {expected}"


def test_only_regular_files_are_loaded(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    out = run_child(f"""
        for path in ("/dev/zero", {str(fifo)!r}, {str(tmp_path)!r}):
            try:
                sim._load(path)
                report("loaded")
            except RuntimeError as error:
                report(error)
    """, tmp_path)
    assert out == [
        "Unable to load file: /dev/zero is a character device, not a regular file.",
        f"Unable to load file: {fifo} is a pipe, not a regular file.",
        f"Unable to load file: {tmp_path} is a directory, not a regular file.",
    ]


def test_a_document_over_the_size_limit_is_refused_unread(simulation, tmp_path):
    large = tmp_path / "large.json"
    with open(large, "wb") as file:
        file.truncate((256 << 20) + 1)  # sparse: no room taken on the disk
    with pytest.raises(RuntimeError) as raised:
        simulation._load(large)
    assert str(raised.value) == (
        f"Unable to load file: {large} holds 268435457 bytes, more than the 268435456 bytes (256 MiB) a "
        "document may hold.")


@pytest.mark.parametrize("key, value, error", [
    ("TotalInnerIterations", "-1", "the value -1 for key 'TotalInnerIterations' is not an integer from 0 to 4294967295."),
    ("TotalInnerIterations", "1e10",
     "the value 10000000000.0 for key 'TotalInnerIterations' is not an integer from 0 to 4294967295."),
    ("TotalInnerIterations", "2.7", "the value 2.7 for key 'TotalInnerIterations' is not an integer from 0 to 4294967295."),
    ("CurrentTimeStep", "true", "the value true for key 'CurrentTimeStep' is not an integer from 0 to 4294967295."),
    ("TotalTime", "null", "the value null for key 'TotalTime' is not a finite number."),
    ("TimeStepSize", "false", "the value false for key 'TimeStepSize' is not a finite number."),
])
def test_numbers_that_do_not_fit_are_load_errors(simulation, tmp_path, key, value, error):
    runner = ostrel.UnsteadyRunner(1.0, 0.25, 3)
    path = tmp_path / "runner.json"
    simulation._save(path)
    document = json.loads(path.read_text())
    document["Runner"][key] = "placeholder"
    path.write_text(json.dumps(document).replace('"placeholder"', value))
    with pytest.raises(RuntimeError) as raised:
        simulation._load(path)
    assert str(raised.value) == "Properties::load: " + error
    assert simulation.get_runner() is runner


def test_a_runners_values_round_trip_exactly(simulation, tmp_path):
    ostrel.UnsteadyRunner(1 / 3, 1 / 30, 4294967295)
    path = tmp_path / "runner.json"
    simulation._save(path)
    ostrel.SteadyRunner(1)
    simulation._load(path)
    restored = simulation.get_runner()
    assert type(restored) is ostrel.UnsteadyRunner
    assert restored.get_total_time() == 1 / 3 and restored.get_time_step_size() == 1 / 30
    simulation._save(tmp_path / "again.json")
    assert json.loads((tmp_path / "again.json").read_text())["Runner"] == json.loads(path.read_text())["Runner"]


def test_a_failed_save_leaves_the_previous_save(tmp_path):
    out = run_child("""
        import resource, signal
        path = os.path.join(os.environ["DOCUMENT_DIR"], "saved.json")
        ostrel.SteadyRunner(3)
        sim._save(path)
        previous = open(path).read()
        # A file-size limit below the document's size stands in for a disk that fills during the write.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(previous) // 2, hard))
        ostrel.SteadyRunner(4)
        try:
            sim._save(path)
            report("saved")
        except RuntimeError as error:
            report(error)
        resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
        report(open(path).read() == previous, sorted(os.listdir(os.environ["DOCUMENT_DIR"])))
    """, tmp_path)
    assert out == [
        f"Unable to write file: {tmp_path / 'saved.json'} (File too large)",
        "True ['saved.json']",
    ]
