#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: GoogleTest through CTest for C++ and
# pytest (Debian's /usr/bin/python3) for Python, both driven by ctest.
#
# The framework's C++ tests (numerics included) and the Python tests then run once more in
# build-asan/, built with the address and undefined-behaviour sanitizers, so that a memory error or
# undefined behaviour fails the run even where the plain build happens to survive it.
# OSTREL_SANITIZE_PASS=0 leaves that second pass out (for quick local runs; CI always runs it).
# OSTREL_JOBS sets the number of compile jobs and of tests run at once; by default it is the number
# of cores this process may use (nproc, which follows taskset and cgroup limits). OSTREL_TEST_THREADS
# sets the threads of each test process (by default the cores shared among the tests run at once).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${OSTREL_JOBS:-$(nproc)}
export OSTREL_JOBS=$jobs
# ctest runs $jobs tests at once, and each test process would otherwise start as many threads as
# there are cores, in OpenMP (our parallel loops, HYPRE, MUMPS) and in OpenBLAS (which spins while it
# waits), so that on eight cores some 64 threads competed for them. Each test gets its share of the
# cores instead, but at least two threads where there are two cores, so that every test still runs
# the threaded code paths and the tests that compare a result against one thread compare two counts
# (tests of the thread count set their counts themselves). OSTREL_TEST_THREADS sets the number.
for setting in OSTREL_JOBS OSTREL_TEST_THREADS; do
  value=${!setting:-1}
  if ! [[ $value =~ ^[1-9][0-9]*$ ]]; then
    echo "test: $setting must be a positive whole number, not '$value'" >&2
    exit 2
  fi
done
cores=$(nproc)
test_threads=${OSTREL_TEST_THREADS:-$(( cores / jobs ))}
if [ -z "${OSTREL_TEST_THREADS:-}" ] && [ "$test_threads" -lt 2 ]; then
  test_threads=$(( cores < 2 ? 1 : 2 ))
fi

# Each stage's wall and processor time (user + system of the stage's commands), printed as it ends
# and once more as a table when the run ends.
stages=()
times_file=$(mktemp)
children_cpu() {  # sets cpu_now; `times` must run in this shell, not in a command substitution
  times > "$times_file"
  cpu_now=$(tail -1 "$times_file" | awk '{ split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%d", u[1]*60 + u[2] + s[1]*60 + s[2] }')
}
stage_start=$SECONDS
children_cpu
stage_cpu=$cpu_now
stage_done() {
  children_cpu
  local took=$((SECONDS - stage_start)) cpu=$((cpu_now - stage_cpu))
  stages+=("$(printf '%-16s %6d s wall %7d s processor' "$1" "$took" "$cpu")")
  echo "test: $1 took $took s ($cpu s of processor time)"
  stage_start=$SECONDS
  stage_cpu=$cpu_now
}
summary() {
  rm -f "$times_file"
  [ ${#stages[@]} -gt 0 ] || return 0
  echo "test: stage times ($jobs jobs)"
  printf '  %s\n' "${stages[@]}"
}
trap summary EXIT

# A build tree without timings of its own gets those of scripts/test-costs.txt, so that ctest starts
# the longest tests first (see that file); ctest keeps the file up to date from then on.
seed_test_costs() {
  local costs=$1/Testing/Temporary/CTestCostData.txt
  [ -f "$costs" ] && return 0
  mkdir -p "$(dirname "$costs")"
  awk '!/^#/ && NF == 2 { print $1, 1, $2 }' scripts/test-costs.txt > "$costs"
}

./scripts/install-deps.sh
# Here too each GoogleTest suite runs in one process (the per-test listing stays the default for
# hand-configured trees, where `ctest -R Suite.Test` picks one test): starting the test program for
# each of some 1800 tests cost about a fifth of the plain pass's processor time.
./scripts/build.sh -DOSTREL_TESTS_BY_SUITE=ON
stage_done "plain build"
echo "test: $jobs tests at once, $test_threads threads each (OSTREL_TEST_THREADS sets the number)"
export OMP_NUM_THREADS=$test_threads OPENBLAS_NUM_THREADS=$test_threads
seed_test_costs build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900)
stage_done "plain tests"

if [ "${OSTREL_SANITIZE_PASS:-1}" = 0 ]; then
  echo "test: the sanitizer pass is left out (OSTREL_SANITIZE_PASS=0)"
  exit 0
fi

echo "test: the same tests with address and undefined-behaviour sanitizers (build-asan/)"
# Memory errors and undefined behaviour stop the test (and the build's test listing) that meets
# them. Leak checking is left to the dedicated runs (see cmake/lsan-openmpi.supp): MPI and the
# interpreter keep start-up memory until exit, which is not a fault of ours.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=0"
generator=()
if command -v ninja >/dev/null 2>&1 && [ ! -f build-asan/CMakeCache.txt ]; then generator=(-G Ninja); fi
# Left out here, as they run above: the example scripts (end-to-end runs of what the Python tests cover
# piece by piece), the convergence-rate studies that solve the same problem on ever finer meshes
# or with ever smaller steps, and the accuracy checks against closed forms that need a fine mesh or
# many steps (the ring's centre field on two meshes, the torus's time constant in both formulations,
# the wire's skin-effect loss over four periods); their code paths are also run by smaller tests in
# this pass. Under the sanitizers these alone took a quarter of the pass. The plain pass above runs
# them all.
slow='ConvergesAtRatePWithFlatIterationCounts|PoissonThroughTheManager\.ConvergesAtRates|PeriodicCurlCurlKeepsItsRate|PreconditionedIterationsStayFlatUnderRefinement|ReproducesThePoissonRates|AmgPreconditionedCgIsMeshIndependentOnPoisson|FewerIterationsThanAmsFromOrderThree|PassiveScalarRates[./]|DGMaxwellOperator\.PlaneWaveConvergesAtRateP|DGMaxwellOperator\.SpectrumOfTheUpwindCavity|TimeDomainMaxwellCavity\.TheModeConvergesAtOrderPPlusOne|TimeHarmonicMaxwellPlaneWave\.|SolvesCurlCurlAtRatePAlsoCondensed|TheSlabCentreFollowsTheSeriesAtFirstOrderInTheStep|SemiInfiniteSolidIsFirstOrderInTheStepSize|PeriodicPoissonThroughAConstraintProjectionKeepsItsRates|KirchhoffSolutionConvergesAtOrderPPlusOneAndNewtonIsQuadratic|SlabPotentialConvergesAtRateTwo|SymmetricInteriorPenaltyConvergesAtOrderPPlusOne|ConstraintProjection\.PeriodicPoissonKeepsItsRates|TimeDomainMagneticEstimators\.RecoveryEstimateConvergesAtRatePWithBoundedEffectivity|TimeDomainMagneticAccelerator\.AcceleratedAndAssembledStepsAgree|TimeDomainMagneticAccelerator\.IterationsStayFlatInHAndBelowAmsFromOrderThree|ImpressedSourceField\.CurlOfTheSourceFieldConvergesToTheCurrentDensity|TimeHarmonicMagneticEstimators\.BothEstimatesFollowTheFluxErrorUnderUniformRefinement|TimeHarmonicMagneticTOmega\.TheBlockLossApproachesTheAFormulationsWithTheOrder|TimeHarmonicMagneticTOmega\.APermeableBallInARingCoilMatchesTheClosedFormInBothFormulations|TimeHarmonicMagneticTOmega\.ARodInALongSolenoidLosesTheBesselPowerInBothFormulations|TimeDomainMagneticAdaptive\.AnIronCornerRefinedByTheIndicatorBeatsUniformRefinement|TOmegaConductingSphere\.LossesInAnAlternatingFieldFollowTheClosedForm|TOmegaConductingSphere\.TheMeanFieldAfterAStepFollowsTheDiffusionSeries|TimeDomainMagneticImplicitGeometryMaterial\.TheFieldInAnUnmeshedIronBallApproachesTheClosedForm|ImpressedSourceField\.RingCentreFieldAgreesWithTheClosedFormInBothFormulations|TOmegaLoopCurrents\.TheRingsTimeConstantAndSteadyCurrentAgreeWithTheAFormulation|ExcitationCoilSolid\.ACurrentDrivenRoundWireHasTheSkinEffectLossOfTheBesselSolution|TOmegaLoopCurrents\.ATorusInARisingFieldCarriesTheEmfOverItsResistance|TOmegaLoopCurrents\.SteadyCurrentsOfBothFormulationsAgreeWithFourCellsAcrossTheWire|TOmegaImpressedSources\.APlateBelowAnAlternatingRingApproachesTheLossOfTheAFormulationFromBelow|HarmonicCoilCircuit\.AStrandedVoltageDrivenWindingCarriesVOverRPlusIOmegaNSquaredL'
# -O1 keeps the instrumented build and its runs quick while the sanitizers still see everything; the
# test programs' own code (assertions and calls into the library) is compiled at -O0, which halves
# their instrumented compile time and checks every access they make.
# Each GoogleTest suite runs in one process (OSTREL_TESTS_BY_SUITE): a sanitized process takes about
# a second to start, longer than most tests. The slow studies above are left out of their suites by
# name (OSTREL_TESTS_EXCLUDE matches `Suite.Test`).
cmake -S . -B build-asan "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DOSTREL_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
      -DOSTREL_BUILD_BENCH=OFF -DPython3_EXECUTABLE=/usr/bin/python3 \
      -DOSTREL_TEST_OPTIMIZE=-O0 -DOSTREL_TESTS_BY_SUITE=ON "-DOSTREL_TESTS_EXCLUDE=$slow"
# The framework's C++ tests and the Python tests; the finite-element foundation's own tests keep
# their separate sanitizer runs (their instrumented build alone would double this pass).
cmake --build build-asan -j "$jobs" --target ostrel_tests ostrel_expr_tests ceedlite_tests \
      ostrel_python ostrel_core_test ostrel_kit_test
stage_done "sanitizer build"
seed_test_costs build-asan
cd build-asan
# The saturating-iron and coil-balance files take up to about 17 minutes each here under the sanitizers
# (one core each); the limit leaves a slower machine twice that.
ctest --output-on-failure -j "$jobs" --timeout 3600 -L '^(core|python|expr|ceedlite)$' -LE '^example$'
stage_done "sanitizer tests"
