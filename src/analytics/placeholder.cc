// Placeholder until the analytics sources land.
