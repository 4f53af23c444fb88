# SPDX-License-Identifier: MIT
"""Publishes the packages of this tree as a signed apt repository, for a fleet of Pis."""
