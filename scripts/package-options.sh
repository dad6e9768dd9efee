# The options of scripts/package.sh, read by it and by scripts/test-package.sh (sourced):
#   [--build DIR] [--build-win DIR] [--deb-only | --win-only] [--arch amd64|arm64|armhf]
# Sets build, build_win, make_deb, make_win and arch; an unknown option ends the script with
# status 2. Another --arch than amd64 makes only the Debian package of dovetun-tunnels, in a build
# folder of its own (default build-package-ARCH).
build=
build_win=build-win-package
make_deb=1
make_win=1
arch=amd64
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --arch)
      case "${2:-}" in
        amd64 | arm64 | armhf) arch=$2 ;;
        *) echo "$(basename "$0"): --arch: one of amd64, arm64, armhf" >&2; exit 2 ;;
      esac
      shift 2 ;;
    --build-win) build_win=$2; shift 2 ;;
    --deb-only) make_win=0; shift ;;
    --win-only) make_deb=0; shift ;;
    *) echo "$(basename "$0"): unknown argument: $1 (see the head of scripts/package.sh)" >&2; exit 2 ;;
  esac
done
if [ "$arch" != amd64 ]; then
  make_win=0
  make_deb=1
fi
if [ -z "$build" ]; then
  build=build-package
  [ "$arch" = amd64 ] || build=build-package-$arch
fi
