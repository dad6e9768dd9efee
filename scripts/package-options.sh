# The options of scripts/package.sh, read by it and by scripts/test-package.sh (sourced):
#   [--build DIR] [--build-win DIR] [--deb-only | --win-only]
# Sets build, build_win, make_deb and make_win; an unknown option ends the script with status 2.
build=build-package
build_win=build-win-package
make_deb=1
make_win=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --build-win) build_win=$2; shift 2 ;;
    --deb-only) make_win=0; shift ;;
    --win-only) make_deb=0; shift ;;
    *) echo "$(basename "$0"): unknown argument: $1 (see the head of scripts/package.sh)" >&2; exit 2 ;;
  esac
done
