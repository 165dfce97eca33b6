# Sourced by the benchmarks that read a large real source tree: installs Debian's
# linux-source-6.1 when it is missing, unpacks it once into $scratch, and sets $tree.
kernel_package=linux-source-6.1
kernel_tarball=/usr/src/linux-source-6.1.tar.xz
if [ ! -f "$kernel_tarball" ]; then
  sudo=
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$kernel_package"
fi
tree=$scratch/$kernel_package
mkdir -p "$scratch"
if [ ! -f "$scratch/.unpacked" ]; then
  rm -rf "$tree"
  tar -xf "$kernel_tarball" -C "$scratch"
  touch "$scratch/.unpacked"
fi
