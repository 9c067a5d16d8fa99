"""Everything the package writes, written one way: so that a failed command never leaves a
partial file, a mix of two runs, or a destroyed input behind.

Every output is checked before any work (its suffix, its place, that it is no input by path,
symlink or hard link, and that its place takes a new file), and a failure while writing (a
full disk, a folder that refuses the file) is one [`InputError`][solvane.errors.InputError]
naming the file, with the target left as it was. Files are filled beside their targets and
renamed into place (several together, or none); folders are staged beside theirs and put in
place whole. Finished outputs get the permissions the umask allows.
"""

from solvane.output.checkpoint import write_checkpoint
from solvane.output.checks import (
    CHECKPOINT_SUFFIXES,
    check_apart,
    check_checkpoint_path,
    check_new_folder,
    check_not_an_input,
    check_output_path,
    check_side_file,
    check_takes_a_new_file,
)
from solvane.output.files import (
    bytes_writer,
    text_writer,
    write_bytes,
    write_file,
    write_files,
    write_text,
)
from solvane.output.folders import StagedFolder, write_new_folder
from solvane.output.refusals import cannot_write
from solvane.output.umask import current_umask

__all__ = [
    "CHECKPOINT_SUFFIXES", "StagedFolder", "bytes_writer", "cannot_write", "check_apart",
    "check_checkpoint_path", "check_new_folder", "check_not_an_input", "check_output_path",
    "check_side_file", "check_takes_a_new_file", "current_umask", "text_writer", "write_bytes",
    "write_checkpoint", "write_file", "write_files", "write_new_folder", "write_text",
]
