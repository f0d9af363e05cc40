"""Fixtures shared by the Python tests: a two-thread context and a builder
on it, each closed when the test ends."""

import pytest

import tazu
from tazu import Builder


@pytest.fixture
def ctx():
    with tazu.Context(threads=2) as c:
        yield c


@pytest.fixture
def b(ctx):
    with Builder(ctx) as builder:
        yield builder
