#!/bin/bash
# One task of a morvell job array: shard K of the array's N tasks, where K
# is the task's place in the array (SLURM_ARRAY_TASK_ID less
# SLURM_ARRAY_TASK_MIN) and N its task count.
#
#   sbatch --array=0-$((N - 1)) morvell-array.sbatch STATUS_DIR ARGUMENT...
#
# The ARGUMENTs are morvell's (options, IN_DIR, OUT_DIR, [SPLITS],
# NAMES_FILE), the same for every task; --shard slurm is added here. Every
# task must read the same list, so give a names file on the shared
# filesystem (morvell-slurm writes one). The task's exit status goes to
# STATUS_DIR/K, which morvell-slurm checks; the program is $MORVELL, or
# morvell on the PATH.
#SBATCH --job-name=morvell
set -u

status_dir=$1
shift
k=$((${SLURM_ARRAY_TASK_ID:?not a job array task} - ${SLURM_ARRAY_TASK_MIN:?not a job array task}))

"${MORVELL:-morvell}" --shard slurm "$@"
rc=$?

# Written whole and renamed, so that the driver never reads half a status.
printf '%d\n' "$rc" >"$status_dir/$k.tmp" && mv -f "$status_dir/$k.tmp" "$status_dir/$k"
exit "$rc"
