# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""What ships: the package's files and fields, and the documents."""
