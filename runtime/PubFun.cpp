// Helper routines shared by both deliverables.
