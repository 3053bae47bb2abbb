# Windows only: the platform parts as Windows has them.
